// Sample values as the text exposition format writes them.
#pragma once

#include <string>

namespace tarnwick::exposition {

// 1, 0 (also -0), -1, NaN, +Inf, -Inf as such; any other value as its shortest round-trip
// digits, plain when the decimal exponent is in -4..5 and otherwise d.ddde±XX (at least two
// exponent digits): 123456, 1.234567e+06, 0.0001, 1e-05.
void AppendValue(std::string& out, double value);
std::string FormatValue(double value);

}  // namespace tarnwick::exposition
