// One log entry as the process logger hands it to a line formatter, and the level names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "util/error.h"

namespace tarnwick::logger {

// Where a logging call was written. The texts are the compiler's static strings.
struct Caller {
  const char* file = "";
  uint32_t line = 0;
  const char* function = "";
};

struct LogEntry {
  std::chrono::system_clock::time_point time{};
  Level level = kInfoLevel;
  std::string message;
  // Present only when the logger reported callers at the time of the call.
  std::optional<Caller> caller;
  // Borrowed for the duration of the formatting; null means no fields.
  const Fields* fields = nullptr;
};

// Turns one entry into the bytes of one line, ending in a newline.
class EntryFormatter {
 public:
  virtual ~EntryFormatter() = default;
  // caller_reporting is the process logger's switch at the time of formatting.
  virtual util::Result<std::string> Format(const LogEntry& entry, bool caller_reporting) const = 0;
};

// "warning" for 3; "unknown" for a number without a name.
std::string_view LevelName(Level level);
// "WARNING" for 3; "UNKNOWN" for a number without a name.
std::string_view LevelUpperName(Level level);
// The first four letters of the upper-case name: "WARN".
std::string_view LevelTag(Level level);
// ANSI SGR colour of the level on a terminal.
int LevelColour(Level level);

}  // namespace tarnwick::logger
