#include "collector/status_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "unit/collector/test_support.h"

namespace tarnwick::collector {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLogPrefix[] = "Warning: Failed to parse the following lines: ";

struct Parsed {
  util::Result<StatusValues> values;
  std::string log;  // what the process logger wrote on standard error
};

Parsed Parse(const std::string& body) {
  std::istringstream input(body);
  ::testing::internal::CaptureStderr();
  util::Result<StatusValues> values = parseStatusData(input);
  return Parsed{std::move(values), ::testing::internal::GetCapturedStderr()};
}

// One line in, what the parser makes of it.
TEST(StatusParserTest, OneLineTable) {
  struct Case {
    std::string line;
    std::string key;  // empty: the line is a failed line
    double value = 0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"Total Accesses: 1234", "total_accesses", 1234},
      {"Total kBytes: 56", "total_kbytes", 56},
      {"Uptime: 3600", "uptime", 3600},
      {"BusyWorkers: 3", "busyworkers", 3},
      {"CPULoad: .00243309", "cpuload", 0.00243309},
      {"ReqPerSec: 2.5e-05", "reqpersec", 0.000025},
      {"Name With Spaces:   7", "name_with_spaces", 7},
      {"Uptime: 10\r", "uptime", 10},  // CRLF line end
      {"Key:5", ""},
      {"Key:\t5", ""},
      {"Key : 5", "key_", 5},
      {"Key: 5 kB", ""},
      {"Key: ", ""},
      {"Key: NaN", "key", nan},
      {"Key: -Infinity", "key", -std::numeric_limits<double>::infinity()},
      {"Key: -nan", ""},
      {"Key: 1_000", "key", 1000},
      {"Key: 0x1p4", "key", 16},
      {"Key: 0x10", ""},
      {"Key: 1e400", ""},
      {"Key: 1e-400", "key", 0},
      {" Uptime: 5", "_uptime", 5},
      {"Key: a: 5", ""},  // split at the first ": " only
      {"Ratio: 1: 2", ""},
      {"Time: 12:30", ""},
      {"Key: \t 5 \v\f", "key", 5},      // ASCII white space around the value
      {"Key: \u00a05\u0085", "key", 5},  // NO-BREAK SPACE, NEXT LINE
      {"Key: \u30005\u2028", "key", 5},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"Key: \u200b5", ""},              // ZERO WIDTH SPACE is not white space
      {"Key: \xa0"
       "5",
       ""},  // a lone byte is not NO-BREAK SPACE
      {"Key: +.5", "key", 0.5},
      {"Key: 5.", "key", 5},
      {"Key: -0x1.8p1", "key", -3},
      {"Key: 1,000", ""},
      {"Key: .", ""},
      {"Key: +", ""},
      {"Key: 1e", ""},
      {"Key: 1__0", ""},
      {"Key: _1", ""},
      {"Key: infinite", ""},
      {"Key: INF", "key", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed parsed = Parse(c.line + "\n");
    ASSERT_TRUE(parsed.values.ok()) << parsed.values.error().message();
    if (c.key.empty()) {
      EXPECT_TRUE(parsed.values->empty());
      std::string shown = c.line;
      if (!shown.empty() && shown.back() == '\r') shown.pop_back();
      // The logger escapes control characters and invalid bytes; plain lines show as read.
      const bool plain = std::all_of(shown.begin(), shown.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
      });
      EXPECT_THAT(parsed.log, HasSubstr(plain ? kLogPrefix + ("[" + shown + "]") : kLogPrefix));
      continue;
    }
    ASSERT_EQ(parsed.values->size(), 1u);
    ASSERT_EQ(parsed.values->begin()->first, c.key);
    const double got = parsed.values->begin()->second;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.value);
      EXPECT_EQ(std::signbit(got), std::signbit(c.value));
    }
    EXPECT_THAT(parsed.log, Not(HasSubstr("Failed to parse")));
  }
}

TEST(StatusParserTest, NormalizeKey) {
  struct Case {
    std::string key;
    std::string normalized;
  };
  const Case cases[] = {
      {"Total Accesses", "total_accesses"},
      {"BusyWorkers", "busyworkers"},
      {"  a  b ", "__a__b_"},
      {"Tab\tKey", "tab\tkey"},  // only U+0020 becomes "_"
      {"Non\u00a0Break", "non\u00a0break"},
      {"\u00c4RGER \u0130\u03a3", "\u00e4rger_i\u03c3"},  // Ä → ä, İ → i, Σ → σ (simple mapping)
      {"STRASSE\u1E9E", "strasse\u00df"},                 // ẞ → ß
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},                                                     // invalid byte → U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // a cut sequence: one per byte
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // U+FFFD itself stays
      {"\xf0\x9f\x98\x80X", "\xf0\x9f\x98\x80x"},                // four-byte code point kept
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeKey(c.key), c.normalized) << c.key;
  }
}

TEST(StatusParserTest, LineCutting) {
  struct Case {
    std::string body;
    std::string failed_list;  // the logged list; empty when nothing is logged
    size_t values;
  };
  const Case cases[] = {
      {"", "", 0},
      {"\n", "[]", 0},
      {"a: 1\nb: 2", "", 2},                // last line without a line feed
      {"a: 1\nb: 2\r", "", 2},              // ... and its carriage return removed
      {"a: 1\r\n\r\nb: 2\r\n", "[]", 2},    // an empty line in the middle
      {"x\n\ny\n", "[x  y]", 0},            // an empty line shows as nothing
      {"a: 1\rb: 2\n", "[a: 1\rb: 2]", 0},  // a lone CR does not end a line
      {"\r", "[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    Parsed parsed = Parse(c.body);
    ASSERT_TRUE(parsed.values.ok());
    EXPECT_EQ(parsed.values->size(), c.values);
    if (c.failed_list.empty()) {
      EXPECT_THAT(parsed.log, Not(HasSubstr("Failed to parse")));
    } else if (c.failed_list.find('\r') == std::string::npos) {
      EXPECT_THAT(parsed.log, HasSubstr(kLogPrefix + c.failed_list));
    }
  }
}

TEST(StatusParserTest, OneErrorMessageForAllFailedLines) {
  Parsed parsed = Parse("alpha\nTotal Accesses: 1\nBeta: x\nUptime: 2\n");
  ASSERT_TRUE(parsed.values.ok());
  EXPECT_EQ(parsed.values->size(), 2u);
  EXPECT_THAT(parsed.log, HasSubstr("level=error"));
  EXPECT_THAT(parsed.log, HasSubstr(std::string(kLogPrefix) + "[alpha Beta: x]"));
  // One entry only.
  EXPECT_EQ(parsed.log.find("Failed to parse"), parsed.log.rfind("Failed to parse"));
}

TEST(StatusParserTest, LaterDuplicateWins) {
  Parsed parsed = Parse("Total Accesses: 1\nUptime: 3\ntotal accesses: 2\n");
  ASSERT_TRUE(parsed.values.ok());
  EXPECT_EQ(parsed.values->at("total_accesses"), 2);
  EXPECT_EQ(parsed.values->at("uptime"), 3);
}

TEST(StatusParserTest, RealApachePage) {
  Parsed parsed = Parse(testing::ReadFile(TARNWICK_TESTDATA "/apache-2.4-event-extended.txt"));
  ASSERT_TRUE(parsed.values.ok());
  const StatusValues& v = *parsed.values;
  EXPECT_EQ(v.at("total_accesses"), 44643);
  EXPECT_EQ(v.at("total_kbytes"), 12308);
  EXPECT_EQ(v.at("cpuuser"), 0.75);
  EXPECT_EQ(v.at("reqpersec"), 7440.5);
  EXPECT_EQ(v.at("bytesperreq"), 282.315);
  EXPECT_EQ(v.at("idleworkers"), 49);
  EXPECT_EQ(v.count("serveruptime"), 0u);
  // Apache's own text lines (host name, ServerVersion, dates, Scoreboard) are no failures.
  EXPECT_THAT(parsed.log, Not(HasSubstr("Failed to parse")));
}

// A line may hold 65,535 bytes before its line feed (the CR of a CRLF counts); one byte more
// ends the parse with an error, without values and without the log message.
TEST(StatusParserTest, LineTooLongBoundaries) {
  const std::string fits = "Total Accesses: 7" + std::string(65535 - 17, ' ');
  ASSERT_EQ(fits.size(), 65535u);
  struct Case {
    std::string body;
    bool too_long;
  };
  const Case cases[] = {
      {"a: 1\n" + fits + "\n", false},
      {"a: 1\n" + fits, false},                            // last line, no LF
      {"a: 1\n" + fits.substr(0, 65534) + "\r\n", false},  // CR counts: 65,535
      {"a: 1\n" + fits + "\r\n", true},                    // 65,536 with the CR
      {"a: 1\n" + fits + " \n", true},                     // 65,536 before the LF
      {"a: 1\n" + fits + " ", true},                       // last line of 65,536
      {"a: 1\n" + fits + "\r", true},                      // ... its CR included
      {"a: 1\n" + std::string(1 << 20, 'x') + "\nb: 2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    Parsed parsed = Parse(c.body);
    if (c.too_long) {
      ASSERT_FALSE(parsed.values.ok());
      EXPECT_THAT(parsed.values.error().message(), HasSubstr("line too long"));
      EXPECT_THAT(parsed.log, Not(HasSubstr("Failed to parse")));
    } else {
      ASSERT_TRUE(parsed.values.ok()) << parsed.values.error().message();
      EXPECT_EQ(parsed.values->at("total_accesses"), 7);
      EXPECT_EQ(parsed.values->at("a"), 1);
    }
  }
}

// The incremental reader gives the same result however the body is cut into pieces.
TEST(StatusParserTest, PiecesOfAnySize) {
  const std::string body = testing::ReadFile(TARNWICK_TESTDATA "/apache-2.4-event-extended.txt");
  ::testing::internal::CaptureStderr();
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    StatusParser parser;
    for (size_t i = 0; i < body.size(); i += piece) {
      ASSERT_FALSE(parser.Feed(std::string_view(body).substr(i, piece)));
    }
    util::Result<StatusValues> values = parser.Finish();
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(values->size(), 29u) << piece;
    EXPECT_EQ(values->at("bytespersec"), 2100570);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(StatusParserTest, LongLineSplitAcrossPieces) {
  StatusParser parser;
  const std::string half(40000, 'x');
  EXPECT_FALSE(parser.Feed(half));
  util::Error error = parser.Feed(half);
  ASSERT_TRUE(error);
  EXPECT_EQ(parser.Feed("a: 1\n").message(), error.message());  // stays failed
  EXPECT_FALSE(parser.Finish().ok());
}

TEST(StatusParserTest, ReadErrorIsReturnedAsItStands) {
  ::testing::internal::CaptureStderr();
  StatusParser parser;
  ASSERT_FALSE(parser.Feed("garbage\nUptime: 3\n"));
  util::Result<StatusValues> values = parser.Finish(util::Error("connection reset"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(), "connection reset");
  EXPECT_THAT(log, Not(HasSubstr("Failed to parse")));
}

TEST(StatusParserTest, KeepSelectsKeys) {
  ::testing::internal::CaptureStderr();
  StatusParser parser([](std::string_view key) { return key == "uptime"; });
  ASSERT_FALSE(parser.Feed("Uptime: 3\nTotal Accesses: 4\nbad\n"));
  util::Result<StatusValues> values = parser.Finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->size(), 1u);
  EXPECT_EQ(values->at("uptime"), 3);
  EXPECT_THAT(log, HasSubstr(std::string(kLogPrefix) + "[bad]"));
}

// A page of nothing but unusable lines: the message lists them up to 64 KiB and counts the
// rest, so neither it nor the parser grows with the page.
TEST(StatusParserTest, FailedLinesListIsBounded) {
  ::testing::internal::CaptureStderr();
  StatusParser parser;
  const std::string line = std::string(99, 'g') + "\n";  // 100 bytes with its separator
  for (int i = 0; i < 100000; ++i) ASSERT_FALSE(parser.Feed(line));
  ASSERT_FALSE(parser.Feed("Uptime: 9\n"));
  util::Result<StatusValues> values = parser.Finish();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->at("uptime"), 9);
  // 655 lines of 99 bytes and their 654 separators fit into 65,536 bytes.
  EXPECT_THAT(log, HasSubstr(" " + std::string(99, 'g') + "] (and 99345 more lines)"));
  EXPECT_LT(log.size(), 70000u);
}

}  // namespace
}  // namespace tarnwick::collector
