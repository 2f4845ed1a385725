#include "exposition/format_value.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tarnwick::exposition {

void AppendValue(std::string& out, double value) {
  if (value == 1) {
    out += '1';
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  if (value == -1) {
    out += "-1";
    return;
  }
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest scientific form gives the round-trip digits and the exponent; the choice of
  // notation then follows the rule above (a fixed threshold of 6 whatever the digit count).
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  size_t e = scientific.find('e');
  // to_chars does not terminate the text: read the exponent only up to its end.
  const char* exponent_text = scientific.data() + e + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, end, exponent);
  if (exponent < -4 || exponent >= 6) {
    out += scientific;
    return;
  }
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  auto integer_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, integer_digits);
    out += '.';
    out.append(digits, integer_digits);
  }
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace tarnwick::exposition
