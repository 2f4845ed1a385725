/*
 * Builds one log line by copying a template and filling its placeholders in turn with the entry's
 * time, message, level name, caller and fields, each through ReplaceFirst on the line as it
 * stands. Fields are chained: each one is written in front of a fresh %extends%, and the last
 * placeholder is erased at the end. With the default template, an entry without fields or caller
 * becomes "[INFO] <time>  :  <message>".
 */
#include "logger/formatter.h"

#include <ctime>
#include <optional>
#include <type_traits>
#include <variant>

#include "logger/time_text.h"

namespace tarnwick::logger {
namespace {

// A template without the placeholder is left unchanged, so that value is simply not shown.
void ReplaceFirst(std::string& line, std::string_view placeholder, std::string_view replacement) {
  const size_t at = line.find(placeholder);
  if (at != std::string::npos) line.replace(at, placeholder.size(), replacement);
}

std::string CustomTime(const std::string& pattern, std::chrono::system_clock::time_point time) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  localtime_r(&t, &tm);
  // Four bytes of room per pattern byte plus 64, so a 10-byte pattern gets a 104-byte buffer.
  std::string out(pattern.size() * 4 + 64, '\0');
  // A pattern that may legitimately print nothing (or one too long) gives the empty text.
  const size_t n = std::strftime(out.data(), out.size(), pattern.c_str(), &tm);
  out.resize(n);
  return out;
}

// The field's text when its type is one the layout writes.
std::optional<std::string> LayoutText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, std::chrono::system_clock::time_point>) {
          return FormatTimeLong(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace

util::Result<std::string> Formatter::Format(const LogEntry& entry, bool caller_reporting) const {
  std::string line = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  ReplaceFirst(line, "%time%",
               TimestampFormat.empty() ? FormatRfc3339Nano(entry.time)
                                       : CustomTime(TimestampFormat, entry.time));
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", LevelUpperName(entry.level));
  if (caller_reporting && entry.caller.has_value()) {
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(line, "%filename%", entry.caller->file);
  } else {
    // Only this exact bracketed group is removed; a template that arranges the two placeholders
    // differently keeps them as written.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  if (entry.fields != nullptr) {
    for (const auto& [key, value] : *entry.fields) {
      const std::optional<std::string> text = LayoutText(value);
      if (!text) continue;
      // Fields a=1 and ok=true turn "%extends%" into "a=1 ok=true %extends%", and the final
      // replacement then leaves "a=1 ok=true ".
      ReplaceFirst(line, "%extends%", key + "=" + *text + " %extends%");
    }
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace tarnwick::logger
