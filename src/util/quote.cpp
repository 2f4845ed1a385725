#include "util/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "util/hex.h"
#include "util/unicode.h"

namespace tarnwick::util {
namespace {}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendQuotedBody(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const int32_t c = NextCodePoint(text, i);
    if (c < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      AppendHex(out, static_cast<uint32_t>(c), 2);
    } else if (IsPrintable(static_cast<char32_t>(c))) {
      out.append(text.substr(start, i - start));
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(c), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(c), 8);
    }
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendQuotedBody(out, text);
  out.push_back('"');
  return out;
}

std::string QuoteAsciiOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnwick::util
