// Double-quoted text with backslash escapes, the notation every "%q" in messages uses.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::util {

// Quotes text: \" and \\ escaped; \a \b \f \n \r \t \v; other control bytes, 0x7F and bytes
// that are not valid UTF-8 as \xhh; other non-printable characters as \uhhhh or \Uhhhhhhhh;
// printable characters (letters, marks, numbers, punctuation, symbols, ASCII space) as they are.
std::string Quote(std::string_view text);

// Appends the escaped body of Quote (without the surrounding quotes) to out.
void AppendQuotedBody(std::string& out, std::string_view text);

// The duration reader's simpler notation: bytes below 0x20 and every non-ASCII byte as \xhh,
// '"' and '\\' escaped, nothing else changed.
std::string QuoteAsciiOnly(std::string_view text);

// True when the code point is printable in the sense above.
bool IsPrintable(char32_t code_point);

}  // namespace tarnwick::util
