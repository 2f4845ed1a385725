// The command-line parser: a declarative option table from which parsing, the help, the man
// page and shell completion are all derived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/duration.h"

namespace tarnwick::cli {

enum class OptionKind { kSwitch, kText, kDuration, kInteger };

// One row of the option table. The target is written only by CommandLine::Parse. Every member
// has an initializer so that registrations can name only the members they set.
struct OptionSpec {
  std::string name = {};  // long name without "--"
  char short_form = 0;    // 0 = none
  std::string help = {};
  OptionKind kind = OptionKind::kSwitch;
  std::optional<std::string> default_text = {};
  bool hidden = false;
  // The module's process-wide variable, of the type that matches kind.
  std::variant<bool*, std::string*, util::Duration*, int64_t*> target = {};
};

// Not thread-safe: registration and parsing run once on the main thread before anything else
// starts; afterwards the targets are only read.
class CommandLine {
 public:
  CommandLine();  // registers the parser's built-in options (help, help-long, ...)
  void SetArguments(int argc, char** argv);
  void Add(OptionSpec option);  // registration order = help order
  void SetShortForm(std::string_view long_name, char short_form);  // gives "h" to help
  void Parse();  // reads the arguments; help/generators/errors end the process (exit 0/1)
  bool Given(std::string_view long_name) const;  // true when the option was on the command line

 private:
  friend class CommandLineAccess;  // the parser's own implementation files and tests

  std::vector<OptionSpec> options_;
  std::vector<std::string> arguments_;  // argv[1..]
  std::string app_name_;
  std::vector<std::string> given_;
  // The built-in options' own storage.
  bool help_ = false;
  bool help_long_ = false;
  bool help_man_ = false;
  bool completion_bash_ = false;
  bool completion_script_bash_ = false;
  bool completion_script_zsh_ = false;
};

CommandLine& DefaultCommandLine();  // process-wide, never destroyed

}  // namespace tarnwick::cli
