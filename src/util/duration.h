// Duration text: the notation of the command line, the configuration file and log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::util {

// Signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// [+-]? ( "0" | ( digits? ( "." digits? )? unit )+ ), units ns us µs μs ms s m h.
// Errors: `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`,
//         `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

// 1s, 1m30s, 2h0m0s, 500ms, 1.5µs, 0s; negative values with a leading "-".
std::string FormatDuration(Duration duration);

}  // namespace tarnwick::util
