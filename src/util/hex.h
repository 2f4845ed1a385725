// The one hex alphabet and digit reader of the program.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::util {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low `digits` hex digits of value, most significant first.
inline void AppendHex(std::string& out, uint32_t value, int digits,
                      const char* alphabet = kLowerHexDigits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(alphabet[(value >> shift) & 0xF]);
}

}  // namespace tarnwick::util
