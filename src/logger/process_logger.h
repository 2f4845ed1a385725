// The process logger's state, shared by the logger's own files and the test hooks in
// tests/fakes; nothing else includes it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "logger/entry.h"
#include "logger/logger.h"
#include "util/error.h"

namespace tarnwick::logger {

// Where the finished lines go: one call per line, the whole line or an error.
class Output {
 public:
  virtual ~Output() = default;
  virtual util::Error Write(std::string_view bytes) = 0;
};

// Standard error, the output from process start until a log file is installed.
std::unique_ptr<Output> NewStderrOutput();

// The one logger of the process. The threshold is read without the mutex; everything else is
// guarded by it, and it is held while an entry is formatted and written so that lines never
// interleave and the output (the rotating file has no lock of its own) sees one call at a time.
struct ProcessLogger {
  std::atomic<Level> threshold{kInfoLevel};
  std::mutex mutex;
  std::unique_ptr<Output> output = NewStderrOutput();
  std::unique_ptr<EntryFormatter> formatter;
  bool report_caller = false;
};

// Created on first use and never destroyed: threads may still log while the process exits.
ProcessLogger& Process();

// -1: ask isatty(2) (once); 0 or 1: treat standard error as not a terminal or as one.
std::atomic<int>& StderrTerminalOverride();

}  // namespace tarnwick::logger
