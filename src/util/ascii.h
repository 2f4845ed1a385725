// ASCII-only text helpers for protocol tokens (header names, auth schemes), where the locale
// and Unicode case rules must not apply.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::util {

// Whether a and b are equal with ASCII letters compared without case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tarnwick::util
