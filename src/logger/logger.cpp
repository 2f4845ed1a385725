// PLACEHOLDER until the logging module lands: plain key=value lines on standard error.
#include "logger/logger.h"

#include <atomic>
#include <mutex>

#include "logger/file_rotator.h"
#include "util/output.h"
#include "util/quote.h"

namespace tarnwick::logger {
namespace {
std::atomic<Level> g_threshold{kInfoLevel};
std::mutex g_mutex;
}  // namespace

bool Enabled(Level level) { return level <= g_threshold.load(std::memory_order_relaxed); }

std::string TextOf(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<V, util::Error>) return v.message();
        else if constexpr (std::is_same_v<V, util::Duration>) return util::FormatDuration(v);
        else if constexpr (std::is_same_v<V, double>) return fmt::format("{}", v);
        else return "time";
      },
      value);
}

void Emit(Level level, std::string message, const Fields*, const std::source_location&) {
  static const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  std::string line = "level=";
  line += level < 7 ? kNames[level] : "unknown";
  line += " msg=" + util::Quote(message) + "\n";
  std::lock_guard lock(g_mutex);
  util::WriteStderr(line);
}

void LogOutputText(std::string text, const std::source_location& loc) {
  util::WriteStdout(text);
  if (Enabled(kInfoLevel)) Emit(kInfoLevel, std::move(text), nullptr, loc);
}

void InitDefaultLog() {}
void Init(std::unique_ptr<FileRotator> file, std::string_view) { (void)file.release(); }
std::unique_ptr<FileRotator> NewConfig(const std::string&, int64_t, util::Duration) { return nullptr; }

}  // namespace tarnwick::logger
