// Time stamps as log lines write them, in the process's local time zone.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::logger {

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point) dropped, and "Z"
// for a zero offset: 2024-06-03T14:07:09.51234+08:00, 2024-06-03T14:07:10Z.
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point time);

// The long default form of a time value: 2024-06-03 14:07:09.51234 +0800 CST (fraction trimmed
// as above, numeric offset always, then the zone abbreviation).
std::string FormatTimeLong(std::chrono::system_clock::time_point time);

}  // namespace tarnwick::logger
