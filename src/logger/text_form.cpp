/*
 * Formats log entries for standard error as key=value text, plain or wrapped in ANSI colour codes
 * depending on whether standard error is a terminal. Both forms write the level, then the message,
 * then the fields in byte order of their written keys. Fields named like the line's own keys are
 * renamed, and every value passes through the same quoting rule. A shared atomic override lets
 * tests pick the form instead of the real terminal check.
 */
#include "logger/text_form.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "logger/process_logger.h"
#include "util/quote.h"
#include "util/unicode.h"

namespace tarnwick::logger {
namespace {

constexpr size_t kMessageWidth = 44;

// The empty string has no characters and so stays bare. Any byte of 0x80 or above, which includes
// every byte of non-ASCII UTF-8, forces quoting.
bool NeedsQuoting(std::string_view text) {
  for (char ch : text) {
    const bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                      ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

// The entry's fields by their written key: a field named like one of the line's own keys is
// written as "fields.<key>" and, like every other, takes its place in byte order by that name.
std::map<std::string, const FieldValue*> WrittenFields(const LogEntry& entry) {
  std::map<std::string, const FieldValue*> out;
  // With no fields the map is empty, so both formatters write only the level and the message.
  if (entry.fields == nullptr) return out;
  for (const auto& [key, value] : *entry.fields) {
    if (key != "level" && key != "msg" && key != "time") out.emplace(key, &value);
  }
  // The renamed ones win over a field that already had the prefixed name.
  for (const auto& [key, value] : *entry.fields) {
    if (key == "level" || key == "msg" || key == "time") out["fields." + key] = &value;
  }
  return out;
}

}  // namespace

std::string TextFormValue(std::string_view text) {
  if (!NeedsQuoting(text)) return std::string(text);
  return util::Quote(text);
}

std::string FormatPlainText(const LogEntry& entry) {
  std::string line = "level=";
  line += TextFormValue(LevelName(entry.level));
  // An empty message drops the msg pair entirely; the level pair is always written.
  if (!entry.message.empty()) {
    line += " msg=";
    line += TextFormValue(entry.message);
  }
  for (const auto& [key, value] : WrittenFields(entry)) {
    line.push_back(' ');
    line += key;
    line.push_back('=');
    line += TextFormValue(TextOf(*value));
  }
  line.push_back('\n');
  return line;
}

std::string FormatColouredText(const LogEntry& entry) {
  const int colour = LevelColour(entry.level);
  std::string_view message = entry.message;
  // Only one trailing line break is removed, so a message ending in a newline does not split the
  // coloured line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  std::string line = fmt::format("\x1b[{}m{}\x1b[0m ", colour, LevelTag(entry.level));
  line += message;
  // Padding counts characters, not bytes. A 40-character message gets 4 spaces to reach 44, plus
  // the separator space below; 44 or more characters get no padding.
  const size_t characters = util::CountCharacters(message);
  if (characters < kMessageWidth) line.append(kMessageWidth - characters, ' ');
  line.push_back(' ');
  for (const auto& [key, value] : WrittenFields(entry)) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, key);
    line += TextFormValue(TextOf(*value));
  }
  line.push_back('\n');
  return line;
}

bool StderrIsTerminal() {
  // An override of 0 or 1 always wins. At -1 the code falls through to isatty, which runs on the
  // first such call and is then cached in the static.
  const int injected = StderrTerminalOverride().load();
  if (injected >= 0) return injected == 1;
  static const bool terminal = ::isatty(2) == 1;
  return terminal;
}

std::atomic<int>& StderrTerminalOverride() {
  static std::atomic<int> override_state{-1};
  return override_state;
}

// The caller-reporting flag is ignored, so text lines never show a caller.
util::Result<std::string> TextForm::Format(const LogEntry& entry, bool) const {
  return StderrIsTerminal() ? FormatColouredText(entry) : FormatPlainText(entry);
}

}  // namespace tarnwick::logger
