// Helpers shared by the fuzz targets: invariant checks that stop the run with a readable
// report, and a logger that keeps its lines for comparison instead of writing them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "fakes/logger_hooks.h"
#include "logger/logger.h"
#include "util/output.h"
#include "util/quote.h"

namespace tarnwick::fuzz {

// A broken invariant is a finding like a crash: report it and abort, so that libFuzzer keeps
// the input as a crash artifact.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::string message = "fuzz invariant broken: ";
  message.append(what);
  if (!detail.empty()) {
    message += "\n  ";
    message.append(detail);
  }
  message.push_back('\n');
  util::WriteStderr(message);
  std::abort();
}

// detail is text, or a function that makes it: only a broken invariant pays for building it.
template <typename Detail = std::string_view>
inline void Check(bool condition, std::string_view what, Detail&& detail = {}) {
  if (condition) return;
  if constexpr (std::is_invocable_v<Detail>) {
    Fail(what, detail());
  } else {
    Fail(what, detail);
  }
}

// Both texts, quoted, for a failed comparison.
inline std::string Versus(std::string_view a, std::string_view b) {
  return util::QuoteAsciiOnly(a) + "\n  vs " + util::QuoteAsciiOnly(b);
}

// The process logger's lines since the last TakeLog(), in the plain text form.
inline std::string& CapturedLog() {
  static auto* log = new std::string;
  return *log;
}

inline void CaptureLog() {
  logger::SetStderrTerminalForTesting(false);
  logger::SetOutputForTesting([](std::string_view line) {
    CapturedLog().append(line);
    return util::Error();
  });
}

inline std::string TakeLog() {
  std::string log = std::move(CapturedLog());
  CapturedLog().clear();
  return log;
}

inline bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < need + 1) return false;
    for (size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < low || b > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    i += need + 1;
  }
  return true;
}

// The exact bits of a double, so that NaN and the sign of zero compare too.
inline uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace tarnwick::fuzz
