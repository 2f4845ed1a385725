#include "util/number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "util/quote.h"

namespace tarnwick::util {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Outcome { kOk, kSyntax, kRange };

// Plain decimals, the numbers of a status page ("1408", ".75", "-16.5964"), read without strtod:
// when the digits make an integer of at most 2^53 and the point sits at most 22 places from the
// end, the integer and the power of ten are exact doubles and one division rounds correctly.
// Anything else (exponents, underscores, more digits) is left to the general reader.
bool parsePlainDecimal(std::string_view s, double& value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  uint64_t digits = 0;
  size_t digit_count = 0;
  size_t fraction_digits = 0;
  bool saw_dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      if (digit_count == 19) return false;  // 19 digits always fit in 64 bits
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      ++digit_count;
      if (saw_dot) ++fraction_digits;
    } else if (c == '.' && !saw_dot) {
      saw_dot = true;
    } else {
      return false;
    }
  }
  if (digit_count == 0 || digits > (uint64_t{1} << 53) ||
      fraction_digits >= std::size(kPowersOfTen)) {
    return false;
  }
  const double magnitude = static_cast<double>(digits) / kPowersOfTen[fraction_digits];
  value = negative ? -magnitude : magnitude;
  return true;
}

Outcome Parse(std::string_view s, double& value) {
  if (s.empty()) return Outcome::kSyntax;
  if (parsePlainDecimal(s, value)) return Outcome::kOk;

  // inf, infinity (signed or not) and nan (unsigned only).
  {
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
      negative = s[0] == '-';
      i = 1;
    }
    std::string_view rest = s.substr(i);
    if (!rest.empty() && Lower(rest[0]) == 'i') {
      size_t n = CommonPrefixIgnoreCase(rest, "infinity");
      if (n > 3 && n < 8) n = 3;
      if (n == 3 || n == 8) {
        if (n != rest.size()) return Outcome::kSyntax;
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return Outcome::kOk;
      }
      return Outcome::kSyntax;
    }
    if (i == 0 && Lower(s[0]) == 'n') {
      if (CommonPrefixIgnoreCase(s, "nan") == 3 && s.size() == 3) {
        value = std::nan("");
        return Outcome::kOk;
      }
      return Outcome::kSyntax;
    }
  }

  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw_digits = true;
      continue;
    }
    break;
  }
  if (!saw_digits) return Outcome::kSyntax;

  const char exponent_letter = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exponent_letter) {
    ++i;
    if (i >= s.size()) return Outcome::kSyntax;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= s.size() || !IsDigit(s[i])) return Outcome::kSyntax;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return Outcome::kSyntax;
  }
  if (i != s.size()) return Outcome::kSyntax;
  if (underscores && !UnderscoresWellPlaced(s)) return Outcome::kSyntax;

  // The syntax is now known to be one strtod reads the same way; it does the correctly
  // rounded conversion (decimal and hexadecimal) for us.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Outcome::kSyntax;
  if (errno == ERANGE && std::isinf(v)) return Outcome::kRange;
  value = v;
  return Outcome::kOk;
}

}  // namespace

bool TryParseFloat(std::string_view text, double& value) {
  return Parse(text, value) == Outcome::kOk;
}

Result<double> ParseFloat(std::string_view text) {
  double value = 0;
  switch (Parse(text, value)) {
    case Outcome::kOk:
      return value;
    case Outcome::kRange:
      return Error("strconv.ParseFloat: parsing " + Quote(text) + ": value out of range");
    case Outcome::kSyntax:
      break;
  }
  return Error("strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax");
}

void AppendShortestFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // Whole numbers below 10^6 (counts, bytes, seconds of uptime) are written plain, and their
  // shortest digits are the integer's own: no need for the general writer.
  if (std::fabs(value) < 1e6 && std::trunc(value) == value) {
    char digits[16];
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value));
    out.append(digits, end);
    return;
  }
  // The shortest scientific form gives the round-trip digits and the exponent; the choice of
  // notation then follows the rule above (a fixed threshold of 6 whatever the digit count).
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  const size_t e = scientific.find('e');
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
  const auto integer_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, integer_digits);
    out += '.';
    out.append(digits, integer_digits);
  }
}

std::string FormatShortestFloat(double value) {
  std::string out;
  AppendShortestFloat(out, value);
  return out;
}

}  // namespace tarnwick::util
