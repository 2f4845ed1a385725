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

constexpr std::string_view kScoreboardPrefix = "Scoreboard: ";

// One spare line buffer per thread. Scrapes run on threads that are reused, and allocating and
// releasing 64 KiB per page costs more than the rest of a small page's parse: releasing a
// chunk that large makes the allocator consolidate its whole free list.
thread_local std::unique_ptr<char[]> spare_line_buffer;

std::unique_ptr<char[]> takeLineBuffer() {
  if (spare_line_buffer) return std::move(spare_line_buffer);
  return std::unique_ptr<char[]>(new char[kLineBufferSize]);
}

void giveLineBuffer(std::unique_ptr<char[]> buffer) {
  if (!spare_line_buffer) spare_line_buffer = std::move(buffer);
}

}  // namespace

std::string normalizeKey(std::string_view key) {
  // Apache's keys are ASCII, which maps byte for byte: written in place, the rest decoded.
  std::string out(key.size(), '\0');
  size_t i = 0;
  for (; i < key.size() && static_cast<unsigned char>(key[i]) < 0x80; ++i) {
    const char byte = key[i];
    out[i] = byte == ' ' ? '_' : (byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte);
  }
  if (i == key.size()) return out;
  out.resize(i);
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

StatusParser::StatusParser(std::function<bool(std::string_view)> keep, StatusPage* page)
    : keep_(std::move(keep)), page_(page), line_(takeLineBuffer()) {
  // Room for every number of a full page at once, rather than growing through four rehashes.
  values_.reserve(48);
}

StatusParser::~StatusParser() { giveLineBuffer(std::move(line_)); }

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
    if (streaming_) {
      scoreboard_.Feed(bytes.substr(0, piece));
      line_size_ += piece;
      if (!found) break;
      endScoreboard();
      line_size_ = 0;
      bytes.remove_prefix(piece + 1);
      continue;
    }
    if (!found) {
      std::memcpy(line_.get() + line_size_, bytes.data(), piece);
      line_size_ += piece;
      // A Scoreboard line is counted from here on instead of buffered, however long it gets.
      if (line_size_ >= kScoreboardPrefix.size() &&
          std::string_view(line_.get(), line_size_).starts_with(kScoreboardPrefix)) {
        startLine(kScoreboardPrefix);
        scoreboard_.Begin();
        scoreboard_.Feed(
            std::string_view(line_.get(), line_size_).substr(kScoreboardPrefix.size()));
        streaming_ = true;
      }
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
  if (streaming_) {
    endScoreboard();
    line_size_ = 0;
  } else if (line_size_ > 0) {
    std::string_view line(line_.get(), line_size_);
    if (line.back() == '\r') line.remove_suffix(1);
    processLine(line);
    line_size_ = 0;
  }
  if (host_line_) {
    addFailed(*host_line_);
    host_line_.reset();
  }
  if (failed_count_ > 0) {
    std::string list = "[" + failed_text_ + "]";
    if (failed_omitted_ > 0) list += fmt::format(" (and {} more lines)", failed_omitted_);
    logger::LogFormatted(logger::kErrorLevel, "Warning: Failed to parse the following lines: {}",
                         list);
  }
  return std::move(values_);
}

void StatusParser::startLine(std::string_view head) {
  first_line_ = false;
  if (!host_line_) return;
  // Apache writes ServerVersion right after the host name; without it the first line is
  // just a line that cannot be used.
  if (!head.starts_with("ServerVersion:")) addFailed(*host_line_);
  host_line_.reset();
}

void StatusParser::endScoreboard() {
  scoreboard_.End();
  streaming_ = false;
  if (scoreboard_.unknown() > 0) {
    addFailed(fmt::format("{}<{} bytes outside the scoreboard states>", kScoreboardPrefix,
                          scoreboard_.unknown()));
  }
}

void StatusParser::processLine(std::string_view line) {
  const bool first = first_line_;
  startLine(line);
  if (line.starts_with(kScoreboardPrefix)) {
    scoreboard_.Begin();
    scoreboard_.Feed(line.substr(kScoreboardPrefix.size()));
    endScoreboard();
    return;
  }
  const size_t separator = line.find(": ");
  std::optional<std::string_view> text;
  if (separator != std::string_view::npos) {
    double value;
    const std::string_view value_text = util::TrimUnicodeSpace(line.substr(separator + 2));
    if (util::TryParseFloat(value_text, value)) {
      if (page_) ReadApacheNumberLine(line.substr(0, separator), value_text, value, *page_);
      std::string key = normalizeKey(line.substr(0, separator));
      if (!keep_ || keep_(key)) values_.insert_or_assign(std::move(key), value);
      return;
    }
    text = value_text;
  }
  if (ReadApacheTextLine(separator == std::string_view::npos ? line : line.substr(0, separator),
                         text, page_)) {
    return;
  }
  if (first && !text && !line.empty()) {
    host_line_ = std::string(line);
    return;
  }
  addFailed(line);
}

void StatusParser::addFailed(std::string_view line) {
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
