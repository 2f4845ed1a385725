// The program's one floating-point number reader and its one writer.
#pragma once

#include <string>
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

// Appends the shortest text that reads back as the same double: NaN, +Inf, -Inf, and -0 for
// negative zero as such; otherwise plain when the decimal exponent is in -4..5 and else
// d.ddde±XX with at least two exponent digits: 123456, 1.234567e+06, 0.0001, 1e-05.
void AppendShortestFloat(std::string& out, double value);
std::string FormatShortestFloat(double value);

}  // namespace tarnwick::util
