#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarnwick::util {

int32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto byte = static_cast<uint8_t>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto position = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, position, length, c);
  // ICU may step over several bytes of a broken sequence; each of them counts alone.
  i = c < 0 ? i + 1 : static_cast<size_t>(position);
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) NextCodePoint(text, i);
  return count;
}

bool IsUnicodeSpace(int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view TrimUnicodeSpace(std::string_view text) {
  // Most texts start and end with ASCII that is not white space: nothing to trim, and no need to
  // decode the whole text (an ASCII byte is always a character of its own).
  if (!text.empty()) {
    const auto first = static_cast<uint8_t>(text.front());
    const auto last = static_cast<uint8_t>(text.back());
    if (first < 0x80 && last < 0x80 && !IsUnicodeSpace(first) && !IsUnicodeSpace(last)) {
      return text;
    }
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!IsUnicodeSpace(NextCodePoint(text, next))) break;
    begin = next;
  }
  size_t end = begin;  // one past the last character that is not white space
  for (size_t i = begin; i < text.size();) {
    if (!IsUnicodeSpace(NextCodePoint(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                               : static_cast<char>(byte));
      ++i;
      continue;
    }
    const int32_t c = NextCodePoint(text, i);
    AppendUtf8(out, c < 0 ? kReplacementCharacter : static_cast<char32_t>(u_tolower(c)));
  }
  return out;
}

}  // namespace tarnwick::util
