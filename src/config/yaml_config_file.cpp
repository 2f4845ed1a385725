/*
 * Reads YAML configuration into the exporter Config and the scrape Settings. Each target is
 * described as a yaml::Record, a named table of keys pointing at its fields, and only the first
 * document of the input goes to yaml::Decode. The string entry points wrap the text in a stream.
 * LoadConfigFile reads the whole file first and only logs failures. UnpackFile streams the file
 * through FileReadBuffer, so a read error can be told apart from a parse error and returned. The
 * records hold pointers into their target, which must outlive the decode.
 */
#include "config/yaml_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <streambuf>

#include "config/yaml_decode.h"
#include "config/yaml_document.h"
#include "logger/logger.h"
#include "util/sys_error.h"

namespace tarnwick::config {
namespace {

// The records as the decoder sees them. Non-copyable: the outer record points at the inner one.
class ConfigRecord {
 public:
  explicit ConfigRecord(Config& config)
      : logging_{"logger.Config",
                 {{"level", &config.Logging.Level},
                  {"log_path", &config.Logging.LogPath},
                  {"max_size", &config.Logging.MaxSize},
                  {"max_age", &config.Logging.MaxAge}}},
        config_{"exporter.Config",
                {{"log", &logging_},
                 {"address", &config.Address},
                 {"port", &config.Port},
                 {"metricsPath", &config.MetricsPath}}} {}
  // A copy's config_ would still point at the original's logging_.
  ConfigRecord(const ConfigRecord&) = delete;
  ConfigRecord& operator=(const ConfigRecord&) = delete;

  const yaml::Record& record() const { return config_; }

 private:
  // Declared before config_ so that it is built before config_ takes its address under the "log"
  // key.
  yaml::Record logging_;
  yaml::Record config_;
};

// The returned record points into settings, which must outlive every Decode that uses it.
yaml::Record settingsRecord(Settings& settings) {
  return {"config.Settings",
          {{"scrape_uri", &settings.ScrapeUri},
           {"insecure", &settings.Insecure},
           {"extended_metrics", &settings.ExtendedMetrics}}};
}

// Decodes the first document read from input; "EOF" for none when no_document_is_error.
util::Error decodeFirstDocument(std::streambuf& input, const yaml::Record& record,
                                bool no_document_is_error) {
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(input);
  if (!document.ok()) return document.error();
  // Input with no document is an error only for Settings: DecodeConfig passes false, so empty text
  // succeeds and leaves the Config as it was, while DecodeSettings returns "EOF".
  if (!document->has_value()) return no_document_is_error ? util::Error("EOF") : util::Error();
  return yaml::Decode(**document, record);
}

// A read-only stream over a file descriptor that remembers why a read failed, which a
// std::filebuf would not tell.
class FileReadBuffer : public std::streambuf {
 public:
  explicit FileReadBuffer(int fd) : fd_(fd) {}
  int read_errno() const { return read_errno_; }

 protected:
  int_type underflow() override {
    // Data left in the buffer is handed out first. After a failed read the stream stays at end of
    // input, so no further read is tried and read_errno_ keeps the first failure.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (read_errno_ != 0) return traits_type::eof();
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) read_errno_ = errno;
    // End of file (0) and a failure both end the input; only a failure sets read_errno_.
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int read_errno_ = 0;
  char buffer_[8192];
};

util::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::SysError("open", path, errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int read_errno = errno;
      ::close(fd);
      return util::SysError("read", path, read_errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

util::Error DecodeConfig(std::string_view text, Config& target) {
  // The text is copied because the stringbuf reads from a string of its own.
  std::stringbuf input{std::string(text), std::ios::in};
  const ConfigRecord record(target);
  return decodeFirstDocument(input, record.record(), false);
}

util::Error DecodeSettings(std::string_view text, Settings& target) {
  std::stringbuf input{std::string(text), std::ios::in};
  return decodeFirstDocument(input, settingsRecord(target), true);
}

void LoadConfigFile(const std::string& path, Config& target) {
  util::Result<std::string> text = readWholeFile(path);
  // On a read failure Decode is never called, so target keeps its earlier values.
  if (!text.ok()) {
    logger::LogFormatted(logger::kErrorLevel, "Failed to read config file: {}", text.error());
    logger::LogFormatted(logger::kInfoLevel, "Use default config");
    return;
  }
  if (util::Error error = DecodeConfig(*text, target)) {
    logger::LogFormatted(logger::kErrorLevel, "Failed to parse config file: {}", error);
    logger::LogFormatted(logger::kInfoLevel, "Use default config");
    return;
  }
  logger::LogFormatted(logger::kInfoLevel, "Loaded config file from: {}", path);
  logger::LogFormatted(logger::kInfoLevel, "CommonConfig file loaded");
}

util::Error UnpackFile(const std::string& path, Settings& target) {
  struct stat status;
  // When stat fails, for whatever reason, this is not an error: the Settings stay as they were and
  // set-up carries on.
  if (::stat(path.c_str(), &status) != 0) {
    logger::LogFormatted(logger::kErrorLevel, "{} file not found", path);
    logger::LogFormatted(logger::kDebugLevel, "Use default config");
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    util::Error error = util::SysError("open", path, errno);
    logger::LogJoined(logger::kErrorLevel, "Failed to open config file: ", error);
    return error;
  }
  FileReadBuffer input(fd);
  const yaml::Record record = settingsRecord(target);
  // Nothing may be applied before a read failure is known, so read the document first.
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(input);
  ::close(fd);
  // The read failure is checked before the parse result, since input cut short by it may also fail
  // to parse; the read error is the one reported.
  if (input.read_errno() != 0) {
    return util::Error("yaml: input error: " +
                       util::SysError("read", path, input.read_errno()).message());
  }
  if (!document.ok()) return document.error();
  // An empty file gives "EOF", as DecodeSettings does for empty text.
  if (!document->has_value()) return util::Error("EOF");
  return yaml::Decode(**document, record);
}

}  // namespace tarnwick::config
