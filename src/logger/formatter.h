// The log-file line layout, built by substituting placeholders in a template.
#pragma once

#include <string>
#include <string_view>

#include "logger/entry.h"

namespace tarnwick::logger {

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Each placeholder is replaced once, at its first occurrence in the line built so far, in the
// order %time%, %message%, %levelname%, %lineno%, %filename%, then one %extends% per field.
// Only text, time, boolean and 64-bit integer fields are written, unquoted; others are left out.
// Keeps no state between calls, so it may be shared between threads; never fails.
class Formatter : public EntryFormatter {
 public:
  // A strftime(3) pattern for the local time; empty means RFC 3339 with trimmed nanoseconds.
  std::string TimestampFormat;
  // The line template; empty means kDefaultLogFormat.
  std::string LogFormat;

  util::Result<std::string> Format(const LogEntry& entry, bool caller_reporting) const override;
};

}  // namespace tarnwick::logger
