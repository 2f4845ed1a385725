// Character-level helpers of the command-line parser: option names, help columns and wrapped
// help texts are measured in Unicode characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

// The first UTF-8 character of text (which must not be empty) and its length in bytes. A byte
// that does not start a valid sequence counts as one character, returned as U+FFFD.
struct FirstCharacter {
  std::string text;
  size_t size;
};
FirstCharacter DecodeFirstCharacter(std::string_view text);

// The words of text: the runs between Unicode white space.
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace tarnwick::cli
