/*
 * Decodes the leading UTF-8 character of a text and splits help text into words, both stepping
 * through the text with util::NextCodePoint, which advances the byte index past each character it
 * reads.
 */
#include "cli/text.h"

#include "util/unicode.h"

namespace tarnwick::cli {

FirstCharacter DecodeFirstCharacter(std::string_view text) {
  size_t i = 0;
  if (util::NextCodePoint(text, i) < 0) return {"\xEF\xBF\xBD", 1};
  return {std::string(text.substr(0, i)), i};
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Runs of white space yield no empty words: "a  b" gives {"a", "b"}.
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    if (util::IsUnicodeSpace(util::NextCodePoint(text, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace tarnwick::cli
