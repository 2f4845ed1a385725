/*
 * Lower-cases and trims UTF-8 text with ICU. Both functions step through the bytes with U8_NEXT,
 * which yields a negative code point for a malformed sequence. ToLowerText replaces such bytes,
 * while TrimSpace treats them as content that is not white space.
 */
#include "logger/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnwick::logger {

std::string ToLowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t byte = s[i];
    // ASCII fast path: a byte below 0x80 is a whole character, so A-Z map directly without ICU.
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                               : static_cast<char>(byte));
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // One replacement character per byte of the broken sequence.
      i = start + 1;
      c = 0xFFFD;
    } else {
      c = u_tolower(c);
    }
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    // The unchecked append is bounded only by the buffer size; U8_MAX_LENGTH bytes fit any single
    // code point, including U+FFFD's three.
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A broken byte stops the leading trim, so it is kept as content.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // The end of the last character that is not white space (a broken byte counts as one).
  int32_t end = begin;
  for (int32_t i = begin; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // end moves only past non-space characters, so trailing space falls outside the result. An
    // all-space text gives an empty view.
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  // The result is a view into the caller's text and is valid only while that text lives.
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace tarnwick::logger
