// The HTTP request parser with the server's limits, fed what a client sends, read the way a
// session reads it: requests one after the other through one bounded buffer, in reads of
// varying size. Whatever the bytes, the parser must not throw, the buffer must stay within its
// bound (only a chunk-size line or trailers may fill it, never a header), and a header it
// accepts must be within the field-count and size limits.
//
// Input: byte 0 seeds the read sizes; byte 1, when its four high bits are set, appends a run
// just past the buffer's bound after the rest (its low two bits choose the run: one long line,
// tiny fields, trailer lines or small chunks; such inputs cost a megabyte each, so they are
// kept to one in 16); the rest is what the client sends.
#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/request_parser.h"

namespace tarnwick::fuzz {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

const std::string& LongRun(uint8_t kind) {
  static const auto* const runs = [] {
    static constexpr std::string_view kUnits[] = {"x", "a:\r\n", "X-T: v\r\n", "1\r\nx\r\n"};
    auto* made = new std::string[4];
    for (size_t i = 0; i < 4; ++i) {
      while (made[i].size() < http::kReadBufferLimit + 4096) made[i].append(kUnits[i]);
    }
    return made;
  }();
  return runs[kind & 3];
}

void CheckHeader(const http::RequestParser& parser) {
  const auto& header = parser.get();
  size_t fields = 0;
  size_t bytes = 0;
  for (const auto& field : header) {
    ++fields;
    const size_t name = field.name_string().size();
    const size_t value = field.value().size();
    Check(name + 2 <= http::kMaxFieldSize && value + 2 <= http::kMaxFieldSize,
          "a field longer than the parser can hold was accepted");
    bytes += name + value;
  }
  Check(fields == parser.field_count(), "the field count disagrees with the fields kept");
  Check(fields <= http::kMaxFields, "more fields than the limit were accepted",
        std::to_string(fields));
  Check(bytes <= http::kHeaderLimit, "a header block over the limit was accepted",
        std::to_string(bytes));
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < 2) return 0;
  uint32_t state = data[0] * 2654435761u + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((data[1] & 0xF0) == 0xF0) input += LongRun(data[1]);
  std::string_view pending = input;

  beast::flat_buffer buffer(http::kReadBufferLimit);
  beast::error_code ec;
  // Each pass either consumes bytes or reads some, so the loop ends within this many passes.
  size_t passes_left = 4 * (input.size() + 16);
  while (!ec || ec == bhttp::error::need_more) {
    ec = {};
    http::RequestParser parser;
    bool header_checked = false;
    while (!parser.is_done()) {
      Check(passes_left-- > 0, "the parser stopped making progress");
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done() && !header_checked) {
        CheckHeader(parser);
        header_checked = true;
      }
      if (ec && ec != bhttp::error::need_more) break;
      if (ec || buffer.size() == 0) {
        // What a session's read does: at most 64 KiB, never past the buffer's bound.
        state = state * 1664525u + 1013904223u;
        const size_t room = beast::read_size(buffer, 65536);
        if (room == 0) {
          // Only a chunk-size line or trailers may fill it: a header is refused at its limit,
          // before the buffer is full.
          Check(parser.is_header_done(), "the buffer filled up before the header limit");
          ec = bhttp::error::buffer_overflow;
          break;
        }
        const size_t want = std::min({room, pending.size(), size_t{1} + (state >> 16) % 70000});
        if (want == 0) break;  // the client has nothing more to send
        auto space = buffer.prepare(want);
        std::memcpy(space.data(), pending.data(), want);
        buffer.commit(want);
        pending.remove_prefix(want);
        ec = {};
      }
      Check(buffer.size() <= http::kReadBufferLimit, "the read buffer grew past its bound",
            std::to_string(buffer.size()));
    }
    if (!parser.is_done()) break;
  }
  return 0;
}
