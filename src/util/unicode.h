// UTF-8 text as the service's readers and writers see it: characters decoded by ICU, and every
// byte that does not start a valid sequence taken as a character of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::util {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at text[i] and advances i past it. A byte that does not start a
// complete, shortest, non-surrogate sequence yields -1 and advances i by exactly one byte.
int32_t NextCodePoint(std::string_view text, size_t& i);

// Appends c (a valid code point) in UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Number of characters, each byte of a broken sequence counting as one.
size_t CountCharacters(std::string_view text);

// Unicode white space; an invalid byte (-1) is not.
bool IsUnicodeSpace(int32_t c);

// The text without Unicode white space at either end; trimming stops at an invalid byte.
std::string_view TrimUnicodeSpace(std::string_view text);

// Simple lower-case mapping of every character; each invalid byte becomes U+FFFD.
std::string ToLowerUnicode(std::string_view text);

}  // namespace tarnwick::util
