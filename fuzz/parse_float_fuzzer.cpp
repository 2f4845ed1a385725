// The number reader. Its answer (number, or which error) is checked against a plain
// recogniser of the number syntax written here; both entry points must agree; a finite value
// reads back bit for bit from the shortest, the "%.17g" and the "%a" texts that the C library
// writes for it; and underscores, where allowed, change nothing.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/number.h"

namespace tarnwick::fuzz {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool IsDecimal(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDecimal(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

bool HasHexPrefix(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
}

// Each underscore stands between two digits; a base prefix counts as a digit before it.
bool UnderscoresAllowed(std::string_view s) {
  const bool hex = HasHexPrefix(s);
  const size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  auto digit = [hex](char c) { return hex ? IsHex(c) : IsDecimal(c); };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    const bool after_prefix = hex && i == sign + 2;
    const bool before_ok = after_prefix || (i > 0 && digit(s[i - 1]));
    const bool after_ok = i + 1 < s.size() && digit(s[i + 1]);
    if (!before_ok || !after_ok) return false;
  }
  return true;
}

// Digits of the given kind with at most one point, at least one digit.
bool Mantissa(std::string_view& s, bool hex) {
  bool digits = false, point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (hex ? IsHex(s[i]) : IsDecimal(s[i])) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  s.remove_prefix(i);
  return digits;
}

bool Exponent(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDecimal(c)) return false;
  }
  return true;
}

// The syntax without underscores.
bool Grammar(std::string_view s) {
  if (EqualsIgnoringCase(s, "nan")) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (EqualsIgnoringCase(s, "inf") || EqualsIgnoringCase(s, "infinity")) return true;
  const bool hex = s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (hex) s.remove_prefix(2);
  if (!Mantissa(s, hex)) return false;
  if (s.empty()) return !hex;
  if (Lower(s[0]) != (hex ? 'p' : 'e')) return false;
  return Exponent(s.substr(1));
}

bool WellFormed(std::string_view text) {
  if (!UnderscoresAllowed(text)) return false;
  std::string clean;
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  // A prefix is recognised on the text as written, so "0_x1p1" is no hexadecimal number.
  if (HasHexPrefix(clean) != HasHexPrefix(text)) return false;
  return Grammar(clean);
}

void ReadsBack(double value, const char* text, std::string_view form) {
  const util::Result<double> back = util::ParseFloat(text);
  Check(back.ok() && Bits(*back) == Bits(value), "a value does not read back",
        [&] { return std::string(form) + " " + text; });
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const util::Result<double> read = util::ParseFloat(text);
  double quick = 0;
  const bool quick_ok = util::TryParseFloat(text, quick);
  Check(quick_ok == read.ok(), "TryParseFloat and ParseFloat disagree",
        [&] { return util::Quote(text); });
  const bool well_formed = WellFormed(text);
  const std::string quoted = util::Quote(text);
  if (!read.ok()) {
    const std::string& message = read.error().message();
    if (well_formed) {
      Check(message == "strconv.ParseFloat: parsing " + quoted + ": value out of range",
            "a well-formed number refused", message);
    } else {
      Check(message == "strconv.ParseFloat: parsing " + quoted + ": invalid syntax",
            "an ill-formed number with another error", message);
    }
    return 0;
  }
  Check(well_formed, "an ill-formed number accepted", quoted);
  const double value = *read;
  Check(Bits(quick) == Bits(value), "TryParseFloat read another value", quoted);
  if (value != value || value - value != 0) return 0;  // NaN and the infinities

  char buffer[64];
  const auto shortest = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
  *shortest.ptr = '\0';
  ReadsBack(value, buffer, "shortest");
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  ReadsBack(value, buffer, "%.17g");
  std::snprintf(buffer, sizeof buffer, "%a", value);
  ReadsBack(value, buffer, "%a");

  if (text.find('_') != std::string_view::npos) {
    std::string clean;
    for (char c : text) {
      if (c != '_') clean.push_back(c);
    }
    const util::Result<double> without = util::ParseFloat(clean);
    Check(without.ok() && Bits(*without) == Bits(value), "removing underscores changed it", quoted);
  }
  return 0;
}
