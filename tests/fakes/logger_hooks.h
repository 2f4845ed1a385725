// Hooks that put the process logger into the state a test needs. Built only into test and fuzz
// binaries: the service never links them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace tarnwick::logger {

class EntryFormatter;

// Back to the state at process start: threshold info, standard error with the text form,
// caller reporting off. Drops (and so closes) a log file installed by Init.
void ResetLoggerForTesting();

// Replaces the output with sink, called under the logger's mutex with the bytes of each line.
void SetOutputForTesting(std::function<util::Error(std::string_view)> sink);

// Replaces the formatter, e.g. with one that fails.
void SetFormatterForTesting(std::unique_ptr<EntryFormatter> formatter);

// Makes the text form behave as if standard error were (or were not) a terminal; nullopt
// restores the real, once-made test.
void SetStderrTerminalForTesting(std::optional<bool> terminal);

// The process logger's caller-reporting switch.
bool CallerReportingForTesting();

}  // namespace tarnwick::logger
