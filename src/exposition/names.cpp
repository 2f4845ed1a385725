#include "exposition/names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tarnwick::exposition {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; an invalid sequence yields U+FFFD and
// consumes exactly one byte, as Go's range over a string does.
char32_t decodeRune(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

constexpr bool isClassicRune(char32_t c, size_t index) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= '0' && c <= '9' && index > 0);
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (decodeRune(text, i) == kReplacement && i - start == 1) {
      // A genuine U+FFFD is three bytes long; a one-byte step means an invalid sequence.
      return false;
    }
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
    size_t index = i;
    char32_t c = decodeRune(name, i);
    switch (scheme) {
      case EscapingScheme::kUnderscores:
        if (isClassicRune(c, index)) {
          appendUtf8(out, c);
        } else {
          out += '_';
        }
        break;
      case EscapingScheme::kDots:
        if (c == '_') {
          out += "__";
        } else if (c == '.') {
          out += "_dot_";
        } else if (isClassicRune(c, index)) {
          appendUtf8(out, c);
        } else {
          out += "__";
        }
        break;
      case EscapingScheme::kValues:
        if (c == '_') {
          out += "__";
        } else if (isClassicRune(c, index)) {
          appendUtf8(out, c);
        } else {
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
  return "underscores";
}

}  // namespace tarnwick::exposition
