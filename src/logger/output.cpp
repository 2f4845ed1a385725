// Text shown to the operator on standard output and kept in the log as well.
#include "util/output.h"

#include <source_location>
#include <string>

#include "logger/logger.h"

namespace tarnwick::logger {

void LogOutputText(std::string text) {
  // Standard output first and outside the logger's mutex: the operator sees it even when the
  // log file is slow or failing.
  util::WriteStdout(text);
  if (!Enabled(kInfoLevel)) return;
  Emit(kInfoLevel, std::move(text), nullptr, std::source_location::current());
}

}  // namespace tarnwick::logger
