#include "util/duration.h"

#include <gtest/gtest.h>

namespace tarnwick::util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, AcceptedTexts) {
  const std::pair<const char*, Duration> cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"1s", seconds(1)},
      {"1.5m", seconds(90)},
      {"2h45m", minutes(165)},
      {"168h", hours(168)},
      {"500ms", milliseconds(500)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},
      {"1\u03bcs", microseconds(1)},
      {"3ns", nanoseconds(3)},
      {"-1.5h", -minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"+5s", seconds(5)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->count(), want.count()) << text;
  }
}

TEST(ParseDuration, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseDuration(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

TEST(FormatDuration, TextForms) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration(0), "0s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(1), "-1s"},
      {hours(168), "168h0m0s"},
      {milliseconds(1500), "1.5s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

}  // namespace
}  // namespace tarnwick::util
