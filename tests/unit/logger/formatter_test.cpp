/*
 * Checks the timestamp texts and the template-based line layout under fixed time zones.
 * TimeZoneTest sets TZ from a POSIX rule for one test and afterwards restores or removes the
 * earlier value, calling tzset each time so local-time conversions pick it up. FormatterTest
 * builds on it with a fixed zone, instant and caller, so expected lines can be written out in
 * full.
 */
#include "logger/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logger/time_text.h"

namespace tarnwick::logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-06-03T06:07:09Z, plus a fraction.
system_clock::time_point At(int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(1717394829) + nanoseconds(nanos)));
}

// Sets the process's time zone for one test (POSIX TZ rules, no zone files needed).
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ is told apart from an empty one, so TearDown can unset it again rather than
    // leave an empty value behind.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void UseZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

using TimeTextTest = TimeZoneTest;

TEST_F(TimeTextTest, Rfc3339TrimsTheFractionAndNamesTheOffset) {
  // The fraction loses its trailing zeros: 512,340,000 ns gives .51234, 1 ns keeps all nine
  // digits, and a zero fraction is left out together with its dot.
  UseZone("UTC0");
  EXPECT_EQ(FormatRfc3339Nano(At()), "2024-06-03T06:07:09Z");
  EXPECT_EQ(FormatRfc3339Nano(At(512'340'000)), "2024-06-03T06:07:09.51234Z");
  EXPECT_EQ(FormatRfc3339Nano(At(1)), "2024-06-03T06:07:09.000000001Z");
  EXPECT_EQ(FormatRfc3339Nano(At(900'000'000)), "2024-06-03T06:07:09.9Z");

  // POSIX rules count west as positive, so CST-8 is eight hours east: 06:07 UTC reads 14:07 with
  // +08:00.
  UseZone("CST-8");
  EXPECT_EQ(FormatRfc3339Nano(At(512'340'000)), "2024-06-03T14:07:09.51234+08:00");
  EXPECT_EQ(FormatRfc3339Nano(At()), "2024-06-03T14:07:09+08:00");

  // NST+3:30 is three and a half hours west, so 06:07 becomes 02:37 and the offset is -03:30.
  UseZone("NST+3:30");
  EXPECT_EQ(FormatRfc3339Nano(At()), "2024-06-03T02:37:09-03:30");

  // A zone whose offset happens to be zero is written as "Z" too.
  UseZone("GMT0BST,M3.5.0/1,M10.5.0");
  // 150 days before 3 June is 5 January, outside the summer rule, so the offset is zero. In June
  // the same zone is an hour ahead.
  EXPECT_EQ(FormatRfc3339Nano(At() - std::chrono::hours(24 * 150)), "2024-01-05T06:07:09Z");
  EXPECT_EQ(FormatRfc3339Nano(At()), "2024-06-03T07:07:09+01:00");
}

TEST_F(TimeTextTest, LongFormHasOffsetAndZoneAbbreviation) {
  UseZone("CST-8");
  // The long form separates date and time with a space, writes the offset without a colon and
  // appends the zone's abbreviation.
  EXPECT_EQ(FormatTimeLong(At(512'340'000)), "2024-06-03 14:07:09.51234 +0800 CST");
  UseZone("UTC0");
  EXPECT_EQ(FormatTimeLong(At()), "2024-06-03 06:07:09 +0000 UTC");
  UseZone("NST+3:30");
  EXPECT_EQ(FormatTimeLong(At()), "2024-06-03 02:37:09 -0330 NST");
}

class FormatterTest : public TimeZoneTest {
 protected:
  void SetUp() override {
    TimeZoneTest::SetUp();
    UseZone("CST-8");
  }

  static LogEntry Entry(Level level, std::string message, bool with_caller = true) {
    LogEntry entry;
    entry.time = At(512'340'000);
    entry.level = level;
    entry.message = std::move(message);
    if (with_caller) entry.caller = Caller{"/build/src/server/server.cpp", 254, "void Stop()"};
    return entry;
  }

  // Dereferences the formatting result, so these tests rely on Format succeeding.
  static std::string Format(const LogEntry& entry, bool caller_reporting = true) {
    return *Formatter().Format(entry, caller_reporting);
  }
};

TEST_F(FormatterTest, DefaultLayoutWithCallerAndNoFields) {
  EXPECT_EQ(Format(Entry(kInfoLevel, "Stopping Server")),
            "[INFO] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]:  "
            "Stopping Server\n");
  // A trailing newline of the message is kept, so an empty line follows in the file.
  EXPECT_EQ(Format(Entry(kErrorLevel, "ListenAndServe Error: boom\n")),
            "[ERROR] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]:  "
            "ListenAndServe Error: boom\n\n");
  // An empty message leaves the two spaces before the newline.
  EXPECT_EQ(Format(Entry(kWarnLevel, "")),
            "[WARNING] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]:  \n");
  // A level outside the known ones is named UNKNOWN rather than refused.
  EXPECT_EQ(
      Format(Entry(9, "odd")),
      "[UNKNOWN] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]:  odd\n");
}

TEST_F(FormatterTest, CallerBracketGoesWithoutACallerOrWithReportingOff) {
  // With no caller, the bracket and its contents vanish, leaving the two separators around an
  // empty place.
  const std::string expected = "[INFO] 2024-06-03T14:07:09.51234+08:00  :  Stopping Server\n";
  EXPECT_EQ(Format(Entry(kInfoLevel, "Stopping Server", false)), expected);
  EXPECT_EQ(Format(Entry(kInfoLevel, "Stopping Server", true), false), expected);
}

TEST_F(FormatterTest, WritesOnlyTextTimeBooleanAndIntegerFields) {
  // Only the two text fields appear. The error, duration and floating-point fields are left out,
  // as the expected line shows.
  const Fields fields = {
      {"method", std::string("GET")},
      {"path", std::string("/healthz")},
      {"error", util::Error("write: broken pipe")},
      {"took", util::Duration(std::chrono::milliseconds(5))},
      {"ratio", 0.5},
  };
  LogEntry entry = Entry(kErrorLevel, "Failed to write healthz response to client");
  entry.fields = &fields;
  EXPECT_EQ(Format(entry),
            "[ERROR] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]: "
            "method=GET path=/healthz  Failed to write healthz response to client\n");

  // A time field takes the long form, and a text value with spaces, equals signs or quotes is
  // written as it is, unquoted.
  const Fields typed = {
      {"at", At()}, {"n", int64_t{-42}}, {"on", true}, {"quoted", std::string("a b=\"c\"")}};
  entry.fields = &typed;
  entry.message = "m";
  EXPECT_EQ(Format(entry),
            "[ERROR] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]: "
            "at=2024-06-03 14:07:09 +0800 CST n=-42 on=true quoted=a b=\"c\"  m\n");

  const Fields none_written = {{"error", util::Error("x")}, {"ratio", 1.0}};
  entry.fields = &none_written;
  EXPECT_EQ(Format(entry),
            "[ERROR] 2024-06-03T14:07:09.51234+08:00  [/build/src/server/server.cpp:254]:  m\n");
}

TEST_F(FormatterTest, EachPlaceholderIsReplacedOnceAtItsFirstOccurrence) {
  // Placeholders inside the message stay literal: the template's own come first.
  EXPECT_EQ(Format(Entry(kInfoLevel, "%levelname% %time% %extends% %message%", false)),
            "[INFO] 2024-06-03T14:07:09.51234+08:00  :  %levelname% %time% %extends% %message%\n");

  // A field value holding the marker is found before the template's marker.
  const Fields fields = {{"a", std::string("%extends%")}, {"b", std::string("x")}};
  LogEntry entry = Entry(kInfoLevel, "m", false);
  entry.fields = &fields;
  // The expected text matches inserting each field as key=value and a space before the first
  // marker. For b, that first marker is the one inside a's value, giving a=b=x. Only one marker is
  // dropped at the end, so one stays in the line as text.
  EXPECT_EQ(Format(entry), "[INFO] 2024-06-03T14:07:09.51234+08:00  : a=b=x  %extends% m\n");

  Formatter custom;
  custom.LogFormat = "%levelname%|%message%|%filename%:%lineno%|%extends%|%levelname%";
  custom.TimestampFormat = "%Y/%m/%d %H";
  // Each placeholder is replaced once: the second %levelname% stays literal, and %extends% is
  // empty because the entry has no fields.
  EXPECT_EQ(*custom.Format(Entry(kDebugLevel, "hi"), true),
            "DEBUG|hi|/build/src/server/server.cpp:254||%levelname%");
  // TimestampFormat takes strftime-style conversions, giving 2024/06/03 14 for the fixed instant
  // in CST-8.
  custom.LogFormat = "%time% %message%";
  EXPECT_EQ(*custom.Format(Entry(kDebugLevel, "hi"), true), "2024/06/03 14 hi");
}

}  // namespace
}  // namespace tarnwick::logger
