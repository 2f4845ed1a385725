// Unicode-aware text helpers shared by the level and size readers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::logger {

// Simple lower-case mapping of every character; a byte that is not valid UTF-8 becomes U+FFFD.
std::string ToLowerText(std::string_view text);

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace tarnwick::logger
