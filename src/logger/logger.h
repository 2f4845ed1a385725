// The process logger: one levelled logger for the whole program.
//
// Thread-safety: every function here may be called from any thread. The level threshold is
// one atomic read (a message that is filtered out is never formatted); one mutex is held
// while an entry is formatted and written, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/duration.h"
#include "util/error.h"

namespace tarnwick::logger {

using Level = uint32_t;
inline constexpr Level kErrorLevel = 2;
inline constexpr Level kWarnLevel = 3;
inline constexpr Level kInfoLevel = 4;
inline constexpr Level kDebugLevel = 5;

// A field value of any of the types the program attaches to entries.
using FieldValue = std::variant<std::string, bool, int64_t, std::chrono::system_clock::time_point,
                                util::Error, util::Duration, double>;
using Fields = std::map<std::string, FieldValue>;

// True when an entry at this level would be logged (one atomic read).
bool Enabled(Level level);

// Logs one finished entry; the caller is the place named by location.
void Emit(Level level, std::string message, const Fields* fields,
          const std::source_location& location);

// A format string that remembers where it was written, so the logging call is the caller.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,
                     std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), location(loc) {}
  fmt::format_string<Args...> text;
  std::source_location location;
};

// The message is the format filled from the arguments ("{}" placeholders).
template <typename... Args>
void LogFormatted(Level level, FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!Enabled(level)) return;
  Emit(level, fmt::format(format.text, std::forward<Args>(args)...), nullptr, format.location);
}

// Default text form of one value, and the joining rule: one space between two neighbouring
// values only when neither is text.
std::string TextOf(const FieldValue& value);
template <typename T>
std::string TextOfValue(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    return TextOf(FieldValue(value));
  }
}
template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename... Ts>
std::string Join(const Ts&... values) {
  std::string out;
  bool previous_is_text = true;
  bool first = true;
  auto append = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    constexpr bool is_text = kIsText<V>;
    if (!first && !is_text && !previous_is_text) out.push_back(' ');
    out += TextOfValue(v);
    previous_is_text = is_text;
    first = false;
  };
  (append(values), ...);
  return out;
}

// LogJoined(level, values...): the message is the values joined by the rule above.
template <typename... Ts>
struct LogJoined {
  LogJoined(Level level, const Ts&... values,
            const std::source_location& loc = std::source_location::current()) {
    if (!Enabled(level)) return;
    Emit(level, Join(values...), nullptr, loc);
  }
};
template <typename... Ts>
LogJoined(Level, const Ts&...) -> LogJoined<Ts...>;

// LogWithFields(fields, level, values...): as LogJoined, with the fields attached.
template <typename... Ts>
struct LogWithFields {
  LogWithFields(const Fields& fields, Level level, const Ts&... values,
                const std::source_location& loc = std::source_location::current()) {
    if (!Enabled(level)) return;
    Emit(level, Join(values...), &fields, loc);
  }
};
template <typename... Ts>
LogWithFields(const Fields&, Level, const Ts&...) -> LogWithFields<Ts...>;

// Writes the formatted text to standard output unchanged (no line break added, one write),
// then logs the same text at info; the entry's caller is this output function (output.cpp),
// not the code that asked for the output.
void LogOutputText(std::string text);
template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  LogOutputText(fmt::format(format, std::forward<Args>(args)...));
}

class FileRotator;

// Standard error, plain or coloured text form, no timestamps, threshold info.
void InitDefaultLog();

// With a file: caller reporting on, the log-file Formatter, the file as the only output.
// Without one (nullptr): output unchanged. Then the level text sets the threshold; an unknown
// level gives the warn threshold and two warnings. The logger keeps the file for the rest of
// the process.
void Init(std::unique_ptr<FileRotator> file, std::string_view level);

// The rotating log file for path, maximum size in bytes, maximum age. The name says "config"
// although it returns a rotator: it is the logger's fixed set-up interface, kept on purpose.
std::unique_ptr<FileRotator> NewConfig(const std::string& path, int64_t max_size,
                                       util::Duration max_age);

}  // namespace tarnwick::logger

template <>
struct fmt::formatter<tarnwick::util::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarnwick::util::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
