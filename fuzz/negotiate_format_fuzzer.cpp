// The Accept header on arbitrary text: the choice is always one of the known answers, and
// elements that cannot matter (empty ones, the header repeated) never change it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exposition/negotiation.h"
#include "fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

std::string Answer(const std::string* accept) {
  const exposition::FormatChoice choice = exposition::NegotiateFormat(accept);
  const auto format = static_cast<int>(choice.format);
  const auto escaping = static_cast<int>(choice.escaping);
  Check(format >= 0 && format <= 3 && escaping >= 0 && escaping <= 3,
        "a choice outside the known formats and escapings");
  return exposition::ContentType(choice);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::fuzz;
  static const std::string kDefault = Answer(nullptr);
  Check(kDefault == "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
        "the answer without Accept is not text 0.0.4", kDefault);

  const std::string accept(reinterpret_cast<const char*>(data), size);
  const std::string answer = Answer(&accept);
  Check(answer.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=") ||
            answer.starts_with("application/vnd.google.protobuf; "
                               "proto=io.prometheus.client.MetricFamily; encoding="),
        "an unknown Content-Type", answer);

  // Empty elements are skipped, whether before or after the others.
  const std::string padded = ",," + accept + ", ,";
  Check(Answer(&padded) == answer, "empty elements changed the answer",
        [&] { return Versus(accept, padded); });
  // Every range of a repeated header ranks beside its twin; the first match and the escaping
  // walked before it stay the same.
  const std::string twice = accept + "," + accept;
  Check(Answer(&twice) == answer, "the header repeated changed the answer",
        [&] { return Versus(answer, Answer(&twice)); });
  return 0;
}
