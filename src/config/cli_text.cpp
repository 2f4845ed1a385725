#include "config/cli_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnwick::config {
namespace {

// Decodes one character at offset i; returns the code point (or -1 for an invalid byte) and
// advances i past it. An invalid sequence advances by exactly one byte.
int32_t NextCharacter(std::string_view text, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto position = static_cast<int32_t>(i);
  const int32_t start = position;
  UChar32 c;
  U8_NEXT(s, position, length, c);
  if (c < 0) position = start + 1;
  i = static_cast<size_t>(position);
  return c;
}

}  // namespace

FirstCharacter DecodeFirstCharacter(std::string_view text) {
  size_t i = 0;
  if (NextCharacter(text, i) < 0) return {"\xEF\xBF\xBD", 1};
  return {std::string(text.substr(0, i)), i};
}

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) NextCharacter(text, i);
  return count;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const int32_t c = NextCharacter(text, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace tarnwick::config
