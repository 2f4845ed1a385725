#include "collector/status_parser.h"

#include <unicode/uchar.h>

#include <cstring>

#include "logger/logger.h"
#include "util/number.h"
#include "util/unicode.h"

namespace tarnwick::collector {
namespace {

// The failed lines are logged as one message; a hostile page could otherwise make that
// message, and the memory behind it, as large as the page. Past this many bytes of listed text
// the remaining lines are only counted.
constexpr size_t kFailedListLimit = kLineBufferSize;

}  // namespace

std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    const char byte = key[i];
    if (static_cast<unsigned char>(byte) < 0x80) {
      out.push_back(
          byte == ' ' ? '_' : (byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte));
      ++i;
      continue;
    }
    const int32_t c = util::NextCodePoint(key, i);
    util::AppendUtf8(out,
                     c < 0 ? util::kReplacementCharacter : static_cast<char32_t>(u_tolower(c)));
  }
  return out;
}

StatusParser::StatusParser(std::function<bool(std::string_view)> keep)
    : keep_(std::move(keep)), line_(new char[kLineBufferSize]) {}

util::Error StatusParser::Feed(std::string_view bytes) {
  if (error_) return error_;
  // A line holds at most kLineBufferSize - 1 bytes so that its line feed fits as well; a
  // partial line that reaches the buffer size can never end well, whatever follows.
  constexpr size_t kMaxLine = kLineBufferSize - 1;
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t piece =
        found ? static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    if (line_size_ + piece > kMaxLine) {
      error_ = util::Error(fmt::format("line too long: a status line exceeds {} bytes", kMaxLine));
      line_size_ = 0;
      return error_;
    }
    if (!found) {
      std::memcpy(line_.get() + line_size_, bytes.data(), piece);
      line_size_ += piece;
      break;
    }
    std::string_view line;
    if (line_size_ == 0) {
      line = bytes.substr(0, piece);  // whole line in this piece: no need to copy it
    } else {
      std::memcpy(line_.get() + line_size_, bytes.data(), piece);
      line = std::string_view(line_.get(), line_size_ + piece);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    processLine(line);
    line_size_ = 0;
    bytes.remove_prefix(piece + 1);
  }
  return util::Error();
}

util::Result<StatusValues> StatusParser::Finish(util::Error read_error) {
  if (error_) return error_;
  if (read_error) return read_error;
  if (line_size_ > 0) {
    std::string_view line(line_.get(), line_size_);
    if (line.back() == '\r') line.remove_suffix(1);
    processLine(line);
    line_size_ = 0;
  }
  if (failed_count_ > 0) {
    std::string list = "[" + failed_text_ + "]";
    if (failed_omitted_ > 0) list += fmt::format(" (and {} more lines)", failed_omitted_);
    logger::LogFormatted(logger::kErrorLevel, "Warning: Failed to parse the following lines: {}",
                         list);
  }
  return std::move(values_);
}

void StatusParser::processLine(std::string_view line) {
  const size_t separator = line.find(": ");
  if (separator != std::string_view::npos) {
    double value;
    if (util::TryParseFloat(util::TrimUnicodeSpace(line.substr(separator + 2)), value)) {
      std::string key = normalizeKey(line.substr(0, separator));
      if (!keep_ || keep_(key)) values_.insert_or_assign(std::move(key), value);
      return;
    }
  }
  ++failed_count_;
  if (failed_omitted_ > 0) {
    ++failed_omitted_;
    return;
  }
  const size_t separator_size = failed_count_ > 1 ? 1 : 0;
  if (failed_text_.size() + separator_size + line.size() > kFailedListLimit) {
    ++failed_omitted_;
    return;
  }
  if (separator_size) failed_text_.push_back(' ');
  failed_text_.append(line);
}

util::Result<StatusValues> parseStatusData(std::istream& input) {
  StatusParser parser;
  char chunk[16384];
  while (input) {
    input.read(chunk, sizeof chunk);
    const auto got = static_cast<size_t>(input.gcount());
    if (got == 0) break;
    if (parser.Feed(std::string_view(chunk, got))) break;
  }
  util::Error read_error;
  if (input.bad()) read_error = util::Error("read error: the status data stream failed");
  return parser.Finish(read_error);
}

}  // namespace tarnwick::collector
