/*
 * Splits a size text into its leading number and its unit suffix, reads the number as a double,
 * looks the suffix up in a fixed table of factors and returns the product cut to whole bytes. For
 * "1.5 KiB" the number is "1.5" and the unit "kib", which gives 1.5 × 1024 = 1536.
 */
#include "logger/byte_size.h"

#include <unicode/uchar.h>

#include <string>

#include "util/number.h"
#include "util/unicode.h"

namespace tarnwick::logger {
namespace {

// A plain loop rather than std::pow, so the table's factors are worked out at compile time.
constexpr double Power(double base, int exponent) {
  double result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

struct Unit {
  std::string_view name;
  double factor;
};

// clang-format off
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", Power(1000, 1)}, {"kb", Power(1000, 1)}, {"ki", Power(1024, 1)}, {"kib", Power(1024, 1)},
    {"m", Power(1000, 2)}, {"mb", Power(1000, 2)}, {"mi", Power(1024, 2)}, {"mib", Power(1024, 2)},
    {"g", Power(1000, 3)}, {"gb", Power(1000, 3)}, {"gi", Power(1024, 3)}, {"gib", Power(1024, 3)},
    {"t", Power(1000, 4)}, {"tb", Power(1000, 4)}, {"ti", Power(1024, 4)}, {"tib", Power(1024, 4)},
    {"p", Power(1000, 5)}, {"pb", Power(1000, 5)}, {"pi", Power(1024, 5)}, {"pib", Power(1024, 5)},
    {"e", Power(1000, 6)}, {"eb", Power(1000, 6)}, {"ei", Power(1024, 6)}, {"eib", Power(1024, 6)},
};
// clang-format on

// 2^64: the smallest double that no uint64_t holds.
constexpr double kTooLarge = 18446744073709551616.0;

// Length in bytes of the leading run of decimal digits (any script), '.' and ','.
size_t NumberLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    const int32_t c = util::NextCodePoint(text, next);
    if (c < 0 || !(c == '.' || c == ',' || u_isdigit(c))) break;
    i = next;
  }
  return i;
}

}  // namespace

util::Result<uint64_t> ParseByteSize(std::string_view text) {
  const size_t number_length = NumberLength(text);
  std::string number;
  for (char c : text.substr(0, number_length)) {
    // Commas are dropped byte by byte as thousands separators, so "1,024k" reads as 1024 × 1000 =
    // 1024000.
    if (c != ',') number.push_back(c);
  }
  util::Result<double> value = util::ParseFloat(number);
  if (!value.ok()) return value.error();

  const std::string unit = util::ToLowerUnicode(util::TrimUnicodeSpace(text.substr(number_length)));
  // A linear search of the table, where the empty name matches a bare number such as "512", taken
  // as bytes.
  for (const Unit& candidate : kUnits) {
    if (candidate.name != unit) continue;
    const double bytes = *value * candidate.factor;
    // The bound is checked on the double before the cast, because converting a value of 2^64 or
    // more to uint64_t is undefined.
    if (bytes >= kTooLarge) return util::Error("too large: " + std::string(text));
    return static_cast<uint64_t>(bytes);
  }
  return util::Error("unhandled size name: " + unit);
}

}  // namespace tarnwick::logger
