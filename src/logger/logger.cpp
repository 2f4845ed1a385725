/*
 * Holds the process-wide logger and carries each entry through it. Emit checks the level threshold
 * and builds a LogEntry, then formats it and hands the line to the current output, both under the
 * logger's mutex. Init and InitDefaultLog swap the formatter and output under the same mutex, so
 * no line is formatted by one setup and written by another. Level names, tags and colours all come
 * from one switch.
 */
#include "logger/logger.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "logger/entry.h"
#include "logger/file_rotator.h"
#include "logger/formatter.h"
#include "logger/process_logger.h"
#include "logger/text_form.h"
#include "logger/time_text.h"
#include "util/number.h"
#include "util/output.h"
#include "util/sys_error.h"
#include "util/unicode.h"

namespace tarnwick::logger {
namespace {

class StderrOutput final : public Output {
 public:
  util::Error Write(std::string_view bytes) override {
    // errno is read straight after the failed write, before anything else can change it.
    if (util::WriteStderr(bytes)) return {};
    return util::SysError("write", "/dev/stderr", errno);
  }
};

class RotatorOutput final : public Output {
 public:
  explicit RotatorOutput(std::unique_ptr<FileRotator> file) : file_(std::move(file)) {}
  // Only the error is passed on; the count of bytes written is dropped.
  util::Error Write(std::string_view bytes) override { return file_->Write(bytes).error; }

 private:
  std::unique_ptr<FileRotator> file_;
};

}  // namespace

std::unique_ptr<Output> NewStderrOutput() { return std::make_unique<StderrOutput>(); }

ProcessLogger& Process() {
  // Created on first use and never deleted, so code that logs while the program exits still finds
  // it.
  static auto* logger = [] {
    auto* created = new ProcessLogger;
    created->formatter = std::make_unique<TextForm>();
    return created;
  }();
  return *logger;
}

namespace {

struct LevelTexts {
  std::string_view name;
  std::string_view upper;
  int colour;
};

LevelTexts TextsOf(Level level) {
  switch (level) {
    case kErrorLevel:
      return {"error", "ERROR", 31};
    case kWarnLevel:
      return {"warning", "WARNING", 33};
    case kInfoLevel:
      return {"info", "INFO", 36};
    case kDebugLevel:
      return {"debug", "DEBUG", 37};
    default:
      return {"unknown", "UNKNOWN", 36};
  }
}

}  // namespace

std::string_view LevelName(Level level) { return TextsOf(level).name; }
std::string_view LevelUpperName(Level level) { return TextsOf(level).upper; }
// Each tag is the first four letters of the upper-case name: "ERRO", "WARN", "INFO", "DEBU",
// "UNKN".
std::string_view LevelTag(Level level) { return TextsOf(level).upper.substr(0, 4); }
int LevelColour(Level level) { return TextsOf(level).colour; }

// Higher numbers are more verbose: a level passes when it is at most the threshold.
bool Enabled(Level level) { return level <= Process().threshold.load(std::memory_order_relaxed); }

std::string TextOf(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, util::Error>) {
          return v.message();
        } else if constexpr (std::is_same_v<V, util::Duration>) {
          return util::FormatDuration(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return util::FormatShortestFloat(v);
        } else {
          return FormatTimeLong(v);
        }
      },
      value);
}

void Emit(Level level, std::string message, const Fields* fields,
          const std::source_location& location) {
  ProcessLogger& logger = Process();
  // Checked before the mutex is taken, so a filtered-out call costs only one atomic load.
  if (level > logger.threshold.load(std::memory_order_relaxed)) return;
  LogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = fields;

  std::lock_guard lock(logger.mutex);
  // The caller is recorded under the lock, where report_caller cannot change between this test and
  // the formatting.
  if (logger.report_caller) {
    entry.caller = Caller{location.file_name(), location.line(), location.function_name()};
  }
  util::Result<std::string> line = logger.formatter->Format(entry, logger.report_caller);
  if (!line.ok()) {
    util::WriteStderr(fmt::format("Failed to obtain reader, {}\n", line.error().message()));
    return;
  }
  // A failed write is reported on standard error and the entry is lost; the caller is not told.
  if (util::Error error = logger.output->Write(*line)) {
    util::WriteStderr(fmt::format("Failed to write to log, {}\n", error.message()));
  }
}

void InitDefaultLog() {
  // Init with no file keeps the current output and only sets the threshold; the text form then
  // replaces any formatter a file log had installed.
  Init(nullptr, "info");
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.mutex);
  logger.formatter = std::make_unique<TextForm>();
}

void Init(std::unique_ptr<FileRotator> file, std::string_view level) {
  ProcessLogger& logger = Process();
  if (file != nullptr) {
    std::lock_guard lock(logger.mutex);
    logger.report_caller = true;
    logger.formatter = std::make_unique<Formatter>();
    logger.output = std::make_unique<RotatorOutput>(std::move(file));
  }
  const std::string lowered = util::ToLowerUnicode(level);
  // Matched after lower-casing, so "INFO" works; "warning" and "error" are not recognised and fall
  // back to warn.
  if (lowered == "info") {
    logger.threshold.store(kInfoLevel);
  } else if (lowered == "warn") {
    logger.threshold.store(kWarnLevel);
  } else if (lowered == "debug") {
    logger.threshold.store(kDebugLevel);
  } else {
    logger.threshold.store(kWarnLevel);
    // The threshold is stored first, so these warnings pass it. The lock above was released at the
    // end of its block, which matters because Emit takes the same mutex.
    LogFormatted(kWarnLevel, "unknown log level: {}, use default level: warn", lowered);
    LogFormatted(kWarnLevel, "support level is [debug,info,warn]");
  }
}

std::unique_ptr<FileRotator> NewConfig(const std::string& path, int64_t max_size,
                                       util::Duration max_age) {
  return NewFileRotator(path, max_size, max_age);
}

}  // namespace tarnwick::logger
