// The standard-error text form: key=value pairs, coloured when standard error is a terminal.
#pragma once

#include <string>
#include <string_view>

#include "logger/entry.h"

namespace tarnwick::logger {

// Lines carry neither a time nor a caller. Whether standard error is a terminal is tested on
// the first line formatted in the process, and that answer holds from then on.
// Thread-safe; never fails.
class TextForm : public EntryFormatter {
 public:
  util::Result<std::string> Format(const LogEntry& entry, bool caller_reporting) const override;
};

// level=info msg="a b" key=value ...\n
std::string FormatPlainText(const LogEntry& entry);

// ESC[36mINFOESC[0m <message padded to 44 characters>  ESC[36mkeyESC[0m=value ...\n
std::string FormatColouredText(const LogEntry& entry);

// A value as the text form writes it: bare when it is empty or made only of ASCII letters,
// digits and - . _ / @ ^ +; else double-quoted with escapes.
std::string TextFormValue(std::string_view text);

// True when standard error is a terminal; decided once per process.
bool StderrIsTerminal();

}  // namespace tarnwick::logger
