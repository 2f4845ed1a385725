// The request parser with the server's limits, shared by the sessions and the fuzz target.
// Beast code: include it only where Beast is compiled anyway.
#pragma once

// clang-format off
#include <utility>  // before Boost: see http/boost_asio.h
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
// clang-format on
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarnwick::http {

// The whole request header block: request line and fields.
constexpr uint32_t kHeaderLimit = 1 << 20;
// Fields in one header block. Far above any real client, far below what 1 MiB of
// tiny fields would cost in field records.
constexpr size_t kMaxFields = 1000;
// Beast keeps a field's offsets in 16 bits and throws from inside the io loop for a longer
// name or value; such a field is refused as a header-limit failure instead.
constexpr size_t kMaxFieldSize = std::numeric_limits<uint16_t>::max();
// What a connection's read buffer may hold: a full header block and one read more. Beast needs a
// chunk-size line, and the trailers, whole in the buffer, and limits neither: a longer one fills
// the buffer and fails the read with http::error::buffer_overflow instead of growing it.
constexpr size_t kReadBufferLimit = kHeaderLimit + 65536;

// Request bodies are read and dropped as they stream: no handler looks at them.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// One request's parser. Past kMaxFields fields, or a field too long for Beast, it fails with
// http::error::header_limit (answered 431), as for a header block over kHeaderLimit.
class RequestParser : public boost::beast::http::parser<true, DiscardBody> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    // Not boost::none: 1.74 compares a Content-Length with the empty optional and refuses
    // every body.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  size_t field_count() const { return fields_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (++fields_ > kMaxFields || name_string.size() + 2 > kMaxFieldSize ||
        value.size() + 2 > kMaxFieldSize) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  size_t fields_ = 0;
};

// A read buffer bounded as above.
inline boost::beast::flat_buffer MakeReadBuffer() {
  return boost::beast::flat_buffer(kReadBufferLimit);
}

}  // namespace tarnwick::http
