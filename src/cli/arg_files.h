// "@" argument files: a command-line word "@path" stands for the lines of that file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::cli {

// Nesting and size bounds of "@" expansion: a file that names itself, directly or through
// others, would otherwise be read without end.
inline constexpr int kMaxArgumentFileDepth = 10;
inline constexpr size_t kMaxArgumentFileWords = 100000;

// A line, counted with its line break, may take at most this many bytes.
inline constexpr size_t kMaxArgumentFileLine = 65536;

// `failed to read arguments from "<path>": <cause>`, the form of every failure met while an
// "@" file is read or expanded.
util::Error ArgumentsReadError(const std::string& path, std::string_view cause);

// Reads the words of the file at path: one word per line, taken literally (a "\r" that ends a
// line, the last one included, belongs to the break), lines starting with "#" skipped, an
// empty line giving an empty word. Reading more than max_words words fails, so a caller can
// bound the total of several files. The file is closed before returning.
// Errors: `failed to open arguments file "<path>": open <path>: <system text>`,
//         `failed to read arguments from "<path>": read <path>: <system text>` (or a line too
//         long), and the word bound.
util::Result<std::vector<std::string>> ReadArgumentsFile(const std::string& path, size_t max_words);

}  // namespace tarnwick::cli
