/*
 * Covers the value-to-text helpers and the process-wide logger built on them: the level threshold,
 * Init's level parsing and fallback, and the default standard-error output in level=… msg=… form.
 * It also covers the reporting of failed writes and failed formatting, and the file output set up
 * by Init or SetUpLogFile. Most tests swap the output with SetOutputForTesting or capture a
 * descriptor, log through LogFormatted, LogJoined or LogWithFields, and compare the exact text.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "logger/entry.h"
#include "logger/file_rotator.h"
#include "logger/setup.h"
#include "test_support.h"
#include "util/quote.h"

namespace tarnwick::logger {
namespace {

using testing::CapturedFd;
using testing::LoggerTest;
using testing::ReadFile;
using testing::TempDir;

// A value whose text form counts how often it was built.
struct Counted {
  // Points at a counter owned by the test; the formatter below bumps it each time fmt renders the
  // value.
  int* builds;
};

}  // namespace
}  // namespace tarnwick::logger

// Rendering a Counted writes "counted" and counts the call, so a test can see whether a message
// was built at all.
template <>
struct fmt::formatter<tarnwick::logger::Counted> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const tarnwick::logger::Counted& c, Context& ctx) const {
    ++*c.builds;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tarnwick::logger {
namespace {

// Collects the lines the logger writes, in place of standard error.
class CollectedLines {
 public:
  // Installs a sink that stores each line and returns an empty Error. The lambda captures this, so
  // the collector must outlive any logging while its sink is installed.
  CollectedLines() {
    SetOutputForTesting([this](std::string_view line) {
      lines_.emplace_back(line);
      return util::Error();
    });
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The log-file layout, for a line logged from this file at line.
std::regex FileLine(std::string_view level, std::string_view file, int line,
                    std::string_view fields_and_message) {
  // Backslash-escapes regex metacharacters; $& puts the whole matched character back after the
  // backslash.
  auto escape = [](std::string_view text) {
    return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  // The optional fraction holds one to nine digits ending in a non-zero one, matching the trimmed
  // fraction. fields_and_message follows "]: " directly, so callers start it either with the
  // fields or with a space.
  return std::regex(
      "\\[" + std::string(level) +
      "\\] \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{0,8}[1-9])?(Z|[+-]\\d\\d:\\d\\d)  "
      "\\[" +
      escape(file) + ":" + std::to_string(line) + "\\]: " + escape(fields_and_message) + "\n");
}

TEST(TextOfTest, WritesEachFieldTypeInItsDefaultForm) {
  EXPECT_EQ(TextOf(std::string("text")), "text");
  EXPECT_EQ(TextOf(true), "true");
  EXPECT_EQ(TextOf(int64_t{-7}), "-7");
  EXPECT_EQ(TextOf(util::Error("it broke")), "it broke");
  // 1500 ms is written in seconds with a fraction, as 1.5s.
  EXPECT_EQ(TextOf(util::Duration(std::chrono::milliseconds(1500))), "1.5s");
  // Doubles get the shortest digits that read back to the same value, so 0.1 + 0.2 shows
  // seventeen. Exponent form starts at a decimal exponent of 6 or above (1e6 versus 123456) or
  // below -4 (0.00001 versus 0.0001). The exponent has at least two digits, and infinities carry a
  // sign.
  const std::pair<double, std::string> numbers[] = {
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {100, "100"},
      {-12.25, "-12.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : numbers) EXPECT_EQ(TextOf(value), text) << text;
}

TEST(JoinTest, PutsASpaceOnlyBetweenTwoValuesThatAreNotText) {
  // Text values (literals, std::string, std::string_view) never get a space next to them. Between
  // two adjacent non-text values one is added, giving "1 2" and "3.5 e", but "a1", "2b", "es" and
  // "strue".
  EXPECT_EQ(Join("a", 1, 2, "b", 3.5, util::Error("e"), std::string("s"), true), "a1 2b3.5 estrue");
  EXPECT_EQ(Join(std::string_view("x"), "y"), "xy");
  EXPECT_EQ(Join(util::Duration(std::chrono::seconds(2)), int64_t{3}), "2s 3");
}

using ProcessLoggerTest = LoggerTest;

TEST_F(ProcessLoggerTest, ThresholdFiltersBeforeTheMessageIsBuilt) {
  CollectedLines out;
  int builds = 0;
  // The Counted argument is never rendered for a debug call below the info threshold, and is
  // rendered once for the info call.
  LogFormatted(kDebugLevel, "dropped {}", Counted{&builds});
  EXPECT_EQ(builds, 0);
  LogFormatted(kInfoLevel, "kept {}", Counted{&builds});
  EXPECT_EQ(builds, 1);
  LogJoined(kDebugLevel, "dropped");
  LogJoined(kErrorLevel, "n=", 5);
  const Fields fields = {{"path", std::string("/x y")}};
  LogWithFields(fields, kWarnLevel, "with ", "fields");
  LogWithFields(fields, kDebugLevel, "dropped");
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "level=info msg=\"kept counted\"\n", "level=error msg=\"n=5\"\n",
                             "level=warning msg=\"with fields\" path=\"/x y\"\n"}));
}

TEST_F(ProcessLoggerTest, InitAcceptsThreeLevelTextsInAnyCase) {
  const std::pair<std::string_view, Level> accepted[] = {
      {"info", kInfoLevel},   {"INFO", kInfoLevel}, {"Debug", kDebugLevel},
      {"debug", kDebugLevel}, {"WARN", kWarnLevel}, {"warn", kWarnLevel}};
  for (const auto& [text, level] : accepted) {
    CollectedLines out;
    Init(nullptr, text);
    // Enabled is true up to the given level and false one step past it, so higher levels are more
    // verbose.
    EXPECT_TRUE(Enabled(level)) << text;
    EXPECT_FALSE(Enabled(level + 1)) << text;
    EXPECT_TRUE(out.lines().empty()) << text;
  }
}

TEST_F(ProcessLoggerTest, InitFallsBackToWarnWithTwoWarnings) {
  // Only debug, info and warn are accepted, in any case. Warning, error, surrounding spaces and a
  // trailing newline are refused, and the warning repeats the text lowercased, É included.
  const std::pair<std::string_view, std::string> refused[] = {
      {"warning", "warning"}, {"error", "error"},   {" info", " info"},  {"", ""},
      {"TRACE", "trace"},     {"INFO\n", "info\n"}, {"\u00c9", "\u00e9"}};
  for (const auto& [text, lowered] : refused) {
    // Starting at debug makes the fallback to warn visible, through Enabled(kInfoLevel) turning
    // false.
    Init(nullptr, "debug");
    CollectedLines out;
    Init(nullptr, text);
    EXPECT_TRUE(Enabled(kWarnLevel));
    EXPECT_FALSE(Enabled(kInfoLevel));
    ASSERT_EQ(out.lines().size(), 2u) << text;
    EXPECT_EQ(out.lines()[0],
              "level=warning msg=" +
                  util::Quote("unknown log level: " + lowered + ", use default level: warn") +
                  "\n");
    EXPECT_EQ(out.lines()[1], "level=warning msg=\"support level is [debug,info,warn]\"\n");
  }
}

TEST_F(ProcessLoggerTest, InitDefaultLogWritesTheTextFormAtInfo) {
  Init(nullptr, "debug");
  CapturedFd stderr_capture(2);
  // InitDefaultLog sets the threshold to info, writes the text form to standard error and turns
  // caller reporting off. The newline inside the message is escaped within the quotes.
  InitDefaultLog();
  LogFormatted(kDebugLevel, "hidden");
  LogFormatted(kInfoLevel, "{} version: {}\n", "tarnwick", "1.0.0");
  EXPECT_EQ(stderr_capture.Take(), "level=info msg=\"tarnwick version: 1.0.0\\n\"\n");
  EXPECT_FALSE(CallerReportingForTesting());
}

TEST_F(ProcessLoggerTest, ReportsFailedWritesAndFailedFormattingOnStandardError) {
  // Each failed write produces its own line on standard error, carrying the output's error text.
  SetOutputForTesting(
      [](std::string_view) { return util::Error("write /x: no space left on device"); });
  CapturedFd stderr_capture(2);
  LogFormatted(kInfoLevel, "one");
  LogFormatted(kErrorLevel, "two");
  EXPECT_EQ(stderr_capture.Take(),
            "Failed to write to log, write /x: no space left on device\n"
            "Failed to write to log, write /x: no space left on device\n");

  class Failing : public EntryFormatter {
   public:
    util::Result<std::string> Format(const LogEntry&, bool) const override {
      return util::Error("cannot format");
    }
  };
  bool written = false;
  SetOutputForTesting([&](std::string_view) {
    written = true;
    return util::Error();
  });
  // A formatter failure is reported with its own prefix, and the output is never called for that
  // entry.
  SetFormatterForTesting(std::make_unique<Failing>());
  CapturedFd again(2);
  LogFormatted(kInfoLevel, "three");
  EXPECT_EQ(again.Take(), "Failed to obtain reader, cannot format\n");
  EXPECT_FALSE(written);
}

TEST_F(ProcessLoggerTest, LogFileLinesCarryTheCallerOfTheLoggingCall) {
  TempDir dir;
  const std::string path = dir.File("logs/nested/tarnwick.log");
  // The nested folders of the path are created, and a file config turns caller reporting on.
  Init(NewConfig(path, 1'000'000, std::chrono::hours(1)), "debug");
  EXPECT_TRUE(CallerReportingForTesting());

  CapturedFd stdout_capture(1);
  CapturedFd stderr_capture(2);
  // clang-format off
  const int line = __LINE__; LogFormatted(kDebugLevel, "Stopping {}", "Server");
  LogJoined(kInfoLevel, "joined ", 1, 2);
  const Fields fields = {{"method", std::string("GET")}, {"error", util::Error("e")}};
  // The error field is dropped, leaving method=GET followed by the two separating spaces.
  LogWithFields(fields, kErrorLevel, "Failed to write healthz response to client");
  // LogOutput prints its text unchanged to standard output and also records it in the file at
  // info.
  LogOutput("Shutting down server...");
  // clang-format on
  EXPECT_EQ(stdout_capture.Take(), "Shutting down server...");
  EXPECT_EQ(stderr_capture.Take(), "");

  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Each piece keeps its newline, since FileLine's pattern ends with one.
    lines.push_back(text.substr(start, end - start + 1));
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], FileLine("DEBUG", __FILE__, line, " Stopping Server")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], FileLine("INFO", __FILE__, line + 1, " joined 1 2")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2],
                               FileLine("ERROR", __FILE__, line + 3,
                                        "method=GET  Failed to write healthz response to client")))
      << lines[2];
  // LogOutput logs on behalf of its caller, and names itself.
  std::smatch caller;
  ASSERT_TRUE(std::regex_search(
      lines[3], caller, std::regex(R"(  \[([^\]]+):(\d+)\]:  Shutting down server\.\.\.\n$)")))
      << lines[3];
  // The caller reported for LogOutput is its own source file, not this test.
  EXPECT_TRUE(caller[1].str().ends_with("src/logger/output.cpp")) << caller[1];
  EXPECT_TRUE(lines[3].starts_with("[INFO] "));
}

TEST_F(ProcessLoggerTest, UnknownLevelWarningsGoToTheLogFile) {
  TempDir dir;
  const std::string path = dir.File("tarnwick.log");
  CapturedFd stderr_capture(2);
  // An unknown level with a file config writes the two fallback warnings to the file, with
  // logger.cpp as the caller, and nothing to standard error.
  Init(NewConfig(path, 1'000'000, std::chrono::hours(1)), "warning");
  LogFormatted(kInfoLevel, "not at warn");
  EXPECT_EQ(stderr_capture.Take(), "");
  const std::string text = ReadFile(path);
  // The anchors require the file to hold only the two warnings, since the info line falls below
  // the warn fallback.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(^\[WARNING\] \S+  \[\S+/src/logger/logger\.cpp:\d+\]:  unknown log level: warning, use default level: warn\n)"
          R"(\[WARNING\] \S+  \[\S+/src/logger/logger\.cpp:\d+\]:  support level is \[debug,info,warn\]\n$)")))
      << text;
}

TEST_F(ProcessLoggerTest, SetUpLogFileReportsAnUnreadableSizeOnStandardError) {
  // A unit name is lowercased in its message. 20EB, 2×10^19 bytes, lies past 2^64 ≈ 1.84×10^19 and
  // is refused. A unit with no number fails on an empty number text.
  const std::pair<std::string, std::string> cases[] = {
      {"10 XB", "unhandled size name: xb"},
      {"20EB", "too large: 20EB"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  for (const auto& [size, error] : cases) {
    TempDir dir;
    CapturedFd stderr_capture(2);
    const util::Error result =
        SetUpLogFile(Config{"debug", dir.File("x.log"), size, std::chrono::hours(1)});
    EXPECT_EQ(result.message(), error);
    EXPECT_EQ(stderr_capture.Take(),
              "level=error msg=" + util::Quote("Parsing log size failed: " + error) + "\n");
    // After a size failure the logger stays on the standard-error text form: no caller reporting,
    // debug still filtered, and no file created.
    EXPECT_FALSE(CallerReportingForTesting());
    EXPECT_FALSE(Enabled(kDebugLevel));
    EXPECT_FALSE(testing::Exists(dir.File("x.log")));
  }
}

TEST_F(ProcessLoggerTest, SetUpLogFileMakesTheFileTheOnlyOutput) {
  TempDir dir;
  const std::string path = dir.File("var/log/exporter.log");
  LogFormatted(kDebugLevel, "before set-up");  // the threshold is still info
  CapturedFd stderr_capture(2);
  // After set-up every enabled line goes to the file only, so standard error stays empty even at
  // debug.
  ASSERT_FALSE(SetUpLogFile(Config{"DEBUG", path, "10MB", std::chrono::hours(168)}));
  for (Level level : {kErrorLevel, kWarnLevel, kInfoLevel, kDebugLevel}) {
    LogFormatted(level, "at {}", level);
  }
  EXPECT_EQ(stderr_capture.Take(), "");
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("before set-up"), std::string::npos);
  for (std::string_view name : {"ERROR", "WARNING", "INFO", "DEBUG"}) {
    EXPECT_NE(text.find("[" + std::string(name) + "] "), std::string::npos) << name;
  }
}

TEST_F(ProcessLoggerTest, HugeSizesMeanNoSizeLimit) {
  // 8EiB is exactly 2^63 bytes and 15EiB about 1.73×10^19. These sizes impose no limit, so twenty
  // short lines never rotate.
  for (const std::string size : {"8EiB", "9.3EB", "15EiB"}) {  // 2^63 and more
    TempDir dir;
    const std::string path = dir.File("x.log");
    ASSERT_FALSE(SetUpLogFile(Config{"info", path, size, std::chrono::hours(1)}));
    for (int i = 0; i < 20; ++i) LogFormatted(kInfoLevel, "line {}", i);
    EXPECT_FALSE(testing::Exists(path + ".1")) << size;
    ResetLoggerForTesting();
  }
  // A size of zero rotates after every line.
  TempDir dir;
  const std::string path = dir.File("x.log");
  ASSERT_FALSE(SetUpLogFile(Config{"info", path, "0", std::chrono::hours(1)}));
  for (int i = 0; i < 3; ++i) LogFormatted(kInfoLevel, "line {}", i);
  EXPECT_NE(ReadFile(path + ".2").find("line 0"), std::string::npos);
  EXPECT_NE(ReadFile(path + ".1").find("line 1"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("line 2"), std::string::npos);
}

TEST_F(ProcessLoggerTest, AFolderThatCannotBeWrittenGivesOneFailureLinePerLine) {
  TempDir dir;
  testing::WriteFile(dir.File("plain-file"), "x");
  // A folder under a plain file can be neither made nor written, also for root.
  const std::string path = dir.File("plain-file/logs/x.log");
  // Set-up reports no error although the folder cannot be made; the failure surfaces at each write
  // as a stat error.
  ASSERT_FALSE(SetUpLogFile(Config{"info", path, "10MB", std::chrono::hours(1)}));
  CapturedFd stderr_capture(2);
  for (int i = 0; i < 3; ++i) LogFormatted(kInfoLevel, "line {}", i);
  // A filtered line never reaches the output, so it adds no failure line.
  LogFormatted(kDebugLevel, "filtered, so no failure either");
  const std::string failure = "Failed to write to log, stat " + path + ": not a directory\n";
  EXPECT_EQ(stderr_capture.Take(), failure + failure + failure);
}

}  // namespace
}  // namespace tarnwick::logger
