/*
 * Turns system-clock time points into text in the process's local time zone. Both public formats
 * first split the time into a broken-down local date from localtime_r and a nanosecond fraction.
 * They then append the date and time, the trimmed fraction, and an offset taken from tm_gmtoff.
 * They differ in the date-time separator, the shape of the offset, and whether a zone abbreviation
 * follows.
 */
#include "logger/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace tarnwick::logger {
namespace {

struct LocalTime {
  std::tm tm{};
  int64_t nanos = 0;  // fraction of the second, 0..999999999
};

LocalTime ToLocal(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor, unlike a plain cast, keeps the fraction non-negative before the epoch: -1.5 s becomes
  // -2 s plus 500000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  LocalTime local;
  local.nanos = (since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  localtime_r(&t, &local.tm);
  return local;
}

void AppendDateAndTime(std::string& out, const std::tm& tm, char separator) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
}

// ".51234" for 512340000 ns; nothing for a whole second.
void AppendTrimmedFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  // Padding to nine digits first keeps leading zeros: 5000000 ns becomes "005000000", trimmed to
  // "005". The loop ends because nanos is non-zero, so at least one digit is not zero.
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string FormatRfc3339Nano(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  std::string out;
  AppendDateAndTime(out, local.tm, 'T');
  AppendTrimmedFraction(out, local.nanos);
  // tm_gmtoff is in seconds east of UTC, and integer division drops leftover seconds. An offset of
  // -330 minutes prints as -05:30.
  const long offset_minutes = local.tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset_minutes < 0 ? '-' : '+',
                   magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string FormatTimeLong(std::chrono::system_clock::time_point time) {
  const LocalTime local = ToLocal(time);
  std::string out;
  AppendDateAndTime(out, local.tm, ' ');
  AppendTrimmedFraction(out, local.nanos);
  // Unlike the RFC 3339 form, a zero offset prints as +0000 rather than Z, and there is no colon.
  const long offset_minutes = local.tm.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  fmt::format_to(std::back_inserter(out), " {}{:02d}{:02d}", offset_minutes < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
  // The abbreviation is left out when the C library gives none or an empty one.
  if (local.tm.tm_zone != nullptr && local.tm.tm_zone[0] != '\0') {
    out.push_back(' ');
    out += local.tm.tm_zone;
  }
  return out;
}

}  // namespace tarnwick::logger
