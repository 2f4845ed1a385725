/*
 * Test hooks that rewrite the process logger's shared state. Every hook except the terminal
 * override takes the logger's mutex before changing the threshold, output, formatter or caller
 * switch. SinkOutput wraps a plain callback as an Output, so a test can capture the bytes of each
 * line.
 */
#include "fakes/logger_hooks.h"

#include <utility>

#include "logger/process_logger.h"
#include "logger/text_form.h"

namespace tarnwick::logger {
namespace {

class SinkOutput final : public Output {
 public:
  explicit SinkOutput(std::function<util::Error(std::string_view)> sink) : sink_(std::move(sink)) {}
  util::Error Write(std::string_view bytes) override { return sink_(bytes); }

 private:
  std::function<util::Error(std::string_view)> sink_;
};

}  // namespace

void ResetLoggerForTesting() {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.mutex);
  logger.threshold.store(kInfoLevel);
  logger.output = NewStderrOutput();
  logger.formatter = std::make_unique<TextForm>();
  logger.report_caller = false;
}

void SetOutputForTesting(std::function<util::Error(std::string_view)> sink) {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.mutex);
  logger.output = std::make_unique<SinkOutput>(std::move(sink));
}

void SetFormatterForTesting(std::unique_ptr<EntryFormatter> formatter) {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.mutex);
  logger.formatter = std::move(formatter);
}

void SetStderrTerminalForTesting(std::optional<bool> terminal) {
  // The override is a separate atomic, so no lock is taken: true is stored as 1, false as 0, and
  // nullopt as -1.
  StderrTerminalOverride().store(terminal.has_value() ? (*terminal ? 1 : 0) : -1);
}

bool CallerReportingForTesting() {
  ProcessLogger& logger = Process();
  std::lock_guard lock(logger.mutex);
  return logger.report_caller;
}

}  // namespace tarnwick::logger
