#include "exposition/body_sink.h"

#include <zlib.h>
#include <zstd.h>

namespace tarnwick::exposition {
namespace {

class IdentitySink final : public BodySink {
 public:
  explicit IdentitySink(std::string& body) : body_(body) {}
  bool Write(std::string_view data) override {
    body_ += data;
    return true;
  }
  bool Finish() override { return true; }
  Compression compression() const override { return Compression::kIdentity; }

 private:
  std::string& body_;
};

// deflateInit2 allocates and clears about a quarter megabyte; for a body of a few kilobytes
// that costs ten times the compression itself. So each thread keeps one finished stream and the
// next answer on that thread takes it back after deflateReset. A second sink alive on the same
// thread at the same time (never the case in a scrape, but nothing forbids it) gets a stream of
// its own, freed with it.
class GzipStream {
 public:
  GzipStream() {
    // 15 + 16: the largest window, with a gzip header and trailer instead of zlib's.
    started_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (started_) deflateEnd(&stream_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool started() const { return started_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool started_ = false;
};

thread_local std::unique_ptr<GzipStream> idle_gzip_stream;

std::unique_ptr<GzipStream> TakeGzipStream() {
  std::unique_ptr<GzipStream> stream = std::move(idle_gzip_stream);
  if (stream != nullptr && deflateReset(&stream->stream()) == Z_OK) return stream;
  stream = std::make_unique<GzipStream>();
  if (!stream->started()) return nullptr;
  return stream;
}

class GzipSink final : public BodySink {
 public:
  explicit GzipSink(std::string& body) : body_(body), stream_(TakeGzipStream()) {}
  ~GzipSink() override {
    // A stream that failed midway is not worth keeping; a reset one is as good as new.
    if (stream_ != nullptr && !failed_ && idle_gzip_stream == nullptr) {
      idle_gzip_stream = std::move(stream_);
    }
  }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  bool started() const { return stream_ != nullptr; }
  bool Write(std::string_view data) override { return run(data, Z_NO_FLUSH); }
  bool Finish() override { return run({}, Z_FINISH); }
  Compression compression() const override { return Compression::kGzip; }

 private:
  bool run(std::string_view data, int flush) {
    if (failed_) return false;
    z_stream& stream = stream_->stream();
    // zlib's input pointer is not const but deflate never writes through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    unsigned char chunk[16384];
    for (;;) {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      int status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) {
        failed_ = true;
        return false;
      }
      body_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream.avail_out);
      if (flush == Z_FINISH ? status == Z_STREAM_END
                            : (stream.avail_in == 0 && stream.avail_out != 0)) {
        return true;
      }
    }
  }

  std::string& body_;
  std::unique_ptr<GzipStream> stream_;
  bool failed_ = false;
};

class ZstdSink final : public BodySink {
 public:
  explicit ZstdSink(std::string& body) : body_(body), stream_(ZSTD_createCStream()) {
    started_ = stream_ != nullptr && !ZSTD_isError(ZSTD_initCStream(stream_, 1));
  }
  ~ZstdSink() override { ZSTD_freeCStream(stream_); }
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  bool started() const { return started_; }
  Compression compression() const override { return Compression::kZstd; }

  bool Write(std::string_view data) override {
    if (failed_) return false;
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    while (input.pos < input.size) {
      if (!step(ZSTD_compressStream(stream_, &output(), &input))) return false;
      flushOutput();
    }
    return true;
  }

  bool Finish() override {
    if (failed_) return false;
    for (;;) {
      size_t left = ZSTD_endStream(stream_, &output());
      if (!step(left)) return false;
      flushOutput();
      if (left == 0) return true;
    }
  }

 private:
  ZSTD_outBuffer& output() {
    out_ = ZSTD_outBuffer{chunk_, sizeof chunk_, 0};
    return out_;
  }
  void flushOutput() { body_.append(chunk_, out_.pos); }
  bool step(size_t result) {
    if (ZSTD_isError(result)) failed_ = true;
    return !failed_;
  }

  std::string& body_;
  ZSTD_CStream* stream_;
  ZSTD_outBuffer out_{};
  char chunk_[16384];
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<BodySink> MakeBodySink(Compression compression, std::string& body) {
  switch (compression) {
    case Compression::kGzip: {
      auto sink = std::make_unique<GzipSink>(body);
      if (sink->started()) return sink;
      break;
    }
    case Compression::kZstd: {
      auto sink = std::make_unique<ZstdSink>(body);
      if (sink->started()) return sink;
      break;
    }
    case Compression::kIdentity:
      break;
  }
  return std::make_unique<IdentitySink>(body);
}

}  // namespace tarnwick::exposition
