// Accept-Encoding on arbitrary lines (the input cut at each line feed): the answer is one of
// the three compressions, names only a coding the lines offer, and does not change when a
// line is repeated or an empty line added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/negotiation.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  using exposition::Compression;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  const Compression answer = exposition::NegotiateCompression(lines);
  const auto value = static_cast<int>(answer);
  Check(value >= 0 && value <= 2, "an answer outside the three compressions");
  const bool wildcard = input.find('*') != std::string_view::npos;
  if (answer == Compression::kGzip) {
    Check(wildcard || input.find("gzip") != std::string_view::npos, "gzip chosen unasked");
  }
  if (answer == Compression::kZstd) {
    Check(wildcard || input.find("zstd") != std::string_view::npos, "zstd chosen unasked");
  }

  std::vector<std::string_view> more = lines;
  more.push_back("");
  Check(exposition::NegotiateCompression(more) == answer, "an empty line changed the answer");
  more.insert(more.end(), lines.begin(), lines.end());
  Check(exposition::NegotiateCompression(more) == answer, "repeated lines changed the answer");
  Check(exposition::NegotiateCompression({}) == Compression::kIdentity,
        "no Accept-Encoding is not identity");
  return 0;
}
