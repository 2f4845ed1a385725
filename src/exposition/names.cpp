/*
 * Checks and rewrites metric and label names. UTF-8 validity is checked with an ASCII fast path,
 * and the classic rule uses a byte table built at compile time from the same predicate that
 * escaping uses. EscapeName walks a name one character at a time, so an invalid byte is escaped
 * like any other non-classic character.
 */
#include "exposition/names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "util/unicode.h"

namespace tarnwick::exposition {
namespace {

// One character as Go's range over a string gives it: an invalid byte is U+FFFD, alone.
char32_t decodeRune(std::string_view text, size_t& i) {
  const int32_t c = util::NextCodePoint(text, i);
  return c < 0 ? util::kReplacementCharacter : static_cast<char32_t>(c);
}

constexpr bool isClassicRune(char32_t c, size_t index) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= '0' && c <= '9' && index > 0);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  // Names and label values are nearly always ASCII: skip that without decoding.
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  while (i < text.size()) {
    if (util::NextCodePoint(text, i) < 0) return false;
  }
  return true;
}

bool IsValidClassicName(std::string_view name) {
  // Every name is checked several times per scrape: a byte table instead of the comparisons.
  static constexpr auto kClassic = [] {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < table.size(); ++c) table[c] = isClassicRune(static_cast<char32_t>(c), 1);
    return table;
  }();
  if (name.empty() || !isClassicRune(static_cast<unsigned char>(name[0]), 0)) return false;
  for (char c : name.substr(1)) {
    if (!kClassic[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string EscapeName(std::string_view name, EscapingScheme scheme) {
  if (name.empty() || scheme == EscapingScheme::kAllowUtf8) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  if (scheme == EscapingScheme::kValues) out += "U__";
  size_t i = 0;
  while (i < name.size()) {
    // Byte offset of this character, so only offset 0 refuses a digit: "9a" under underscores
    // becomes "_a".
    size_t index = i;
    char32_t c = decodeRune(name, i);
    switch (scheme) {
      case EscapingScheme::kUnderscores:
        if (isClassicRune(c, index)) {
          util::AppendUtf8(out, c);
        } else {
          out += '_';
        }
        break;
      case EscapingScheme::kDots:
        if (c == '_') {
          out += "__";
        } else if (c == '.') {
          // Underscores are doubled so a dot stays distinguishable: "a.b_c" becomes "a_dot_b__c".
          out += "_dot_";
        } else if (isClassicRune(c, index)) {
          util::AppendUtf8(out, c);
        } else {
          out += "__";
        }
        break;
      case EscapingScheme::kValues:
        if (c == '_') {
          out += "__";
        } else if (isClassicRune(c, index)) {
          util::AppendUtf8(out, c);
        } else {
          // Each other character becomes its code point in hex: "a.b" becomes "U__a_2e_b".
          out += fmt::format("_{:x}_", static_cast<uint32_t>(c));
        }
        break;
      case EscapingScheme::kAllowUtf8:
        break;
    }
  }
  return out;
}

std::string_view EscapingSchemeName(EscapingScheme scheme) {
  switch (scheme) {
    case EscapingScheme::kAllowUtf8:
      return "allow-utf-8";
    case EscapingScheme::kUnderscores:
      return "underscores";
    case EscapingScheme::kDots:
      return "dots";
    case EscapingScheme::kValues:
      return "values";
  }
  // Reached only for a value outside the four enumerators.
  return "underscores";
}

}  // namespace tarnwick::exposition
