#include "collector/status_parser.h"

#include <unicode/uchar.h>

#include <cstring>

#include "logger/logger.h"
#include "util/number.h"

namespace tarnwick::collector {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at the start of text the way the status page's original readers do:
// a byte that does not start a complete, shortest, non-surrogate sequence counts alone as
// U+FFFD, so every invalid byte becomes one replacement character.
char32_t decodeRune(std::string_view text, size_t& width) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  if (text.size() < need + 1) return kReplacement;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    if (b < low || b > high) return kReplacement;
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  width = need + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t cp) {
  return cp != kReplacement && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// Removes Unicode white space from both ends. An invalid byte is not white space, so trimming
// stops at it.
std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  size_t end = 0;  // one past the last code point that is not white space
  bool seen_other = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t width;
    const char32_t cp = decodeRune(text.substr(i), width);
    if (!isUnicodeSpace(cp)) {
      if (!seen_other) start = i;
      seen_other = true;
      end = i + width;
    }
    i += width;
  }
  if (!seen_other) return {};
  return text.substr(start, end - start);
}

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
    size_t width;
    char32_t cp = decodeRune(key.substr(i), width);
    appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += width;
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
    if (util::TryParseFloat(trimSpace(line.substr(separator + 2)), value)) {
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
