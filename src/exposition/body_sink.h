// Where an encoded body goes: straight into the answer, or through gzip or zstd.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "exposition/negotiation.h"

namespace tarnwick::exposition {

// Appends to a body string, compressing on the way when asked. Not thread-safe; one per answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False once the sink has failed; nothing more is written after that.
  virtual bool Write(std::string_view data) = 0;
  // Ends the compressed stream (an empty one when nothing was written). Call once, last.
  virtual bool Finish() = 0;
  // What the sink actually does, which is identity when its compressor could not start.
  virtual Compression compression() const = 0;
};

// A sink writing into body (which must outlive it). When the chosen compressor cannot be set
// up, the sink writes uncompressed and says so through compression().
std::unique_ptr<BodySink> MakeBodySink(Compression compression, std::string& body);

}  // namespace tarnwick::exposition
