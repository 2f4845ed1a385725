/*
 * Decodes the configuration file's first YAML document into either the exporter Config or the
 * scrape Settings, through yaml::Record tables that bind each key to a field. LoadConfigFile and
 * DecodeConfig read the whole file into memory and treat a missing document as nothing to apply.
 * UnpackFile reads through FileReadBuffer straight from the descriptor, reads the document fully
 * before decoding so that a failed read changes nothing, and treats a missing document as "EOF".
 * ReadConfigBlock reuses the whole-file read to hand the values of one top-level key to a caller,
 * and stays silent on every failure.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <streambuf>

#include "logger/logger.h"
#include "util/fd.h"
#include "util/sys_error.h"
#include "yaml/decode.h"
#include "yaml/document.h"
#include "yaml/errors.h"

namespace tarnwick::config {
namespace {

// The records as the decoder sees them. Non-copyable: the outer record points at the inner one.
// The type names are the ones the unmarshal errors print ("exporter.Config", "logger.Config",
// "config.Settings"): deliberate and fixed.
class ConfigRecord {
 public:
  // Each entry points into config, so config must outlive this record and every decode done
  // through it.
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
                 {"metricsPath", &config.MetricsPath},
                 {"web_config_file", &config.WebConfigFile}}} {}
  ConfigRecord(const ConfigRecord&) = delete;
  ConfigRecord& operator=(const ConfigRecord&) = delete;

  const yaml::Record& record() const { return config_; }

 private:
  // Declared before config_ and so built first, which the "log" entry of config_ needs because it
  // takes this member's address.
  yaml::Record logging_;
  yaml::Record config_;
};

// Returned by value, and its entries point into settings, so the record is only usable while
// settings lives.
yaml::Record settingsRecord(Settings& settings) {
  return {"config.Settings",
          {{"scrape_uri", &settings.ScrapeUri},
           {"insecure", &settings.Insecure},
           {"extended_metrics", &settings.ExtendedMetrics}}};
}

// Decodes a document as ReadFirstDocument gave it; no document is "EOF" when
// no_document_is_error, else nothing to apply.
util::Error decodeDocument(const util::Result<std::optional<yaml::Document>>& document,
                           const yaml::Record& record, bool no_document_is_error) {
  if (!document.ok()) return document.error();
  // Both an empty text and a text with only comments end here: DecodeSettings turns this into
  // "EOF", DecodeConfig into no error, and target is left untouched either way.
  if (!document->has_value()) return no_document_is_error ? util::Error("EOF") : util::Error();
  return yaml::Decode(**document, record);
}

util::UniqueFd openForReading(const std::string& path) {
  return util::UniqueFd(
      util::RetryOnEintr([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

// A read-only stream over a file descriptor it borrows, that remembers why a read failed, which
// a std::filebuf would not tell.
class FileReadBuffer : public std::streambuf {
 public:
  explicit FileReadBuffer(int fd) : fd_(fd) {}
  int read_errno() const { return read_errno_; }

 protected:
  // A read of zero bytes is end of file; a negative read stores errno and also reports end of
  // stream, so the YAML reader sees a cut-off document and the caller must check read_errno.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // After one failed read, no further read is tried, so the first errno is the one kept.
    if (read_errno_ != 0) return traits_type::eof();
    const ssize_t n = util::RetryOnEintr([this] { return ::read(fd_, buffer_, sizeof buffer_); });
    if (n < 0) read_errno_ = errno;
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int read_errno_ = 0;
  char buffer_[8192];
};

// Reads in 8 KiB pieces until read returns zero; a read error discards what was gathered and
// returns the error with the path and errno. An empty file gives an empty text.
util::Result<std::string> readWholeFile(const std::string& path) {
  const util::UniqueFd fd = openForReading(path);
  if (!fd) return util::SysError("open", path, errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n =
        util::RetryOnEintr([&fd, &buffer] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return util::SysError("read", path, errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

util::Error DecodeConfig(std::string_view text, Config& target) {
  const ConfigRecord record(target);
  return decodeDocument(yaml::ReadFirstDocument(text), record.record(), false);
}

util::Error DecodeSettings(std::string_view text, Settings& target) {
  return decodeDocument(yaml::ReadFirstDocument(text), settingsRecord(target), true);
}

void LoadConfigFile(const std::string& path, Config& target) {
  util::Result<std::string> text = readWholeFile(path);
  if (!text.ok()) {
    logger::LogFormatted(logger::kErrorLevel, "Failed to read config file: {}", text.error());
    logger::LogFormatted(logger::kInfoLevel, "Use default config");
    return;
  }
  // Values decoded before an error stay in target; logging "Use default config" does not reset
  // them.
  if (util::Error error = DecodeConfig(*text, target)) {
    logger::LogFormatted(logger::kErrorLevel, "Failed to parse config file: {}", error);
    logger::LogFormatted(logger::kInfoLevel, "Use default config");
    return;
  }
  logger::LogFormatted(logger::kInfoLevel, "Loaded config file from: {}", path);
  // Named after the Server's member, not the file: the text is deliberate and fixed.
  logger::LogFormatted(logger::kInfoLevel, "CommonConfig file loaded");
}

util::Error UnpackFile(const std::string& path, Settings& target) {
  struct stat status;
  // Any stat failure, not only a missing file, is logged as not found and returns no error,
  // leaving target unchanged.
  if (::stat(path.c_str(), &status) != 0) {
    logger::LogFormatted(logger::kErrorLevel, "{} file not found", path);
    logger::LogFormatted(logger::kDebugLevel, "Use default config");
    return {};
  }
  util::UniqueFd fd = openForReading(path);
  if (!fd) {
    util::Error error = util::SysError("open", path, errno);
    logger::LogJoined(logger::kErrorLevel, "Failed to open config file: ", error);
    return error;
  }
  FileReadBuffer input(fd.get());
  const yaml::Record record = settingsRecord(target);
  // Nothing may be applied before a read failure is known, so read the document first.
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(input);
  fd.reset();
  // A read failure wins over whatever the reader returned, even a complete document, so nothing
  // from a partly read file is decoded.
  if (input.read_errno() != 0) {
    return yaml::ReaderError("input error: " +
                             util::SysError("read", path, input.read_errno()).message());
  }
  return decodeDocument(document, record, true);
}

util::Error ReadConfigBlock(const std::string& path, std::string_view key,
                            const std::function<util::Error(const yaml::Node&)>& apply) {
  util::Result<std::string> text = readWholeFile(path);
  if (!text.ok()) return {};
  util::Result<std::optional<yaml::Document>> document = yaml::ReadFirstDocument(*text);
  if (!document.ok() || !document->has_value()) return {};
  const yaml::Node& root = (*document)->root();
  if (root.kind != yaml::Node::Kind::kMapping) return {};
  // Mapping children alternate key and value, so keys sit at even indices: for [a, 1, b, 2] the
  // loop visits i = 0 and 2. Non-scalar keys are skipped, and the first error from apply stops the
  // loop.
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const yaml::Node& name = *root.children[i];
    if (name.kind != yaml::Node::Kind::kScalar || name.value != key) continue;
    if (util::Error error = apply(*root.children[i + 1])) return error;
  }
  return {};
}

}  // namespace tarnwick::config
