// The duration reader and writer. Every text: an error names the text as the reader quotes
// it; a value is written and read back unchanged, reads negated with a "-" in front, and
// equals the sum of its pieces ("1h30m" = "1h" + "30m") or fails when that sum does not fit
// 64 bits. The first eight bytes as a count of nanoseconds: written, then read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "util/duration.h"

namespace tarnwick::fuzz {
namespace {

bool IsNumberByte(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// The expected reading of text from its pieces read one by one: false when a piece fails or
// the total does not fit, else the value.
bool FromPieces(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    value = 0;
    return true;
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (IsNumberByte(text[i]) && !IsNumberByte(text[i - 1]))) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (pieces.empty()) return false;
  __int128 magnitude = 0;
  for (std::string_view piece : pieces) {
    if (piece == "0") return false;  // a bare 0 only stands alone
    // Read negated: a single piece may be as large as 2^63.
    util::Result<util::Duration> read = util::ParseDuration("-" + std::string(piece));
    if (!read.ok()) return false;
    magnitude -= read->count();
  }
  const __int128 limit = negative ? (__int128{1} << 63) : (__int128{1} << 63) - 1;
  if (magnitude > limit) return false;
  value = static_cast<int64_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const util::Result<util::Duration> read = util::ParseDuration(text);
  int64_t expected = 0;
  const bool expected_ok = FromPieces(text, expected);
  if (!read.ok()) {
    const std::string& message = read.error().message();
    Check((message.starts_with("time: invalid duration \"") ||
           message.starts_with("time: missing unit in duration \"") ||
           message.starts_with("time: unknown unit \"")) &&
              message.ends_with(util::QuoteAsciiOnly(text)),
          "an error of another form", message);
    Check(!expected_ok, "refused, though its pieces add up",
          [&] { return message + "\n expected " + std::to_string(expected); });
  } else {
    const int64_t value = read->count();
    Check(expected_ok && expected == value, "the value is not the sum of its pieces", [&] {
      return util::QuoteAsciiOnly(text) + " read " + std::to_string(value) +
             (expected_ok ? ", pieces " + std::to_string(expected) : ", pieces fail");
    });
    const std::string written = util::FormatDuration(*read);
    const util::Result<util::Duration> back = util::ParseDuration(written);
    Check(back.ok() && back->count() == value, "a value does not read back from its text",
          [&] { return text + " -> " + written; });
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      const util::Result<util::Duration> negated = util::ParseDuration("-" + text);
      Check(negated.ok() && negated->count() == -value, "a leading '-' does not negate", text);
    }
  }

  if (size >= sizeof(int64_t)) {
    int64_t count;
    std::memcpy(&count, data, sizeof count);
    const std::string written = util::FormatDuration(util::Duration(count));
    const util::Result<util::Duration> back = util::ParseDuration(written);
    Check(back.ok() && back->count() == count, "a count does not read back from its text",
          [&] { return std::to_string(count) + " -> " + written; });
  }
  return 0;
}
