// The program's one floating-point number reader.
#pragma once

#include <string_view>

#include "util/error.h"

namespace tarnwick::util {

// Reads the whole text as a 64-bit double, correctly rounded (ties to even):
//   [+-]? ( decimal | 0x hex-mantissa p exponent | inf | infinity )   or   nan (no sign)
// decimal: digits with at most one point, at least one digit, optional e/E exponent;
// hex: 0x/0X, hex digits with at most one point, a required p/P exponent (decimal digits);
// inf/infinity/nan in any letter case; single underscores only between digits (a base prefix
// counts as a digit). Overflow is an error; underflow gives zero or a subnormal.
// Errors: `strconv.ParseFloat: parsing "<text>": invalid syntax` and
//         `strconv.ParseFloat: parsing "<text>": value out of range`.
Result<double> ParseFloat(std::string_view text);

// The same reader, without building an error text: for hot paths that only need to know.
bool TryParseFloat(std::string_view text, double& value);

}  // namespace tarnwick::util
