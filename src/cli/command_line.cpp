/*
 * Holds the option table and turns arguments into stored values. Add and SetShortForm check each
 * registration and abort on a mistake. Parse hands the table to CommandLineAccess::Evaluate, which
 * matches the arguments, applies default texts to options not given, stores matched values in
 * command-line order while recording them in given_, and then picks the outcome in a fixed
 * priority: generators, completion candidates, matching errors, help, value errors. An outcome
 * that ends the run has its text written and the process exits with its status.
 */
#include "cli/command_line.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "cli/completion.h"
#include "cli/help.h"
#include "cli/parse.h"
#include "cli/tokens.h"
#include "util/number.h"
#include "util/output.h"

namespace tarnwick::cli {
namespace {

// Registration mistakes are programming errors found on the first run; stop at once.
[[noreturn]] void registrationFault(const std::string& message) {
  util::WriteStderr("command line: " + message + "\n");
  std::abort();
}

bool targetMatchesKind(const OptionSpec& option) {
  // A null pointer of any alternative is refused first, so store never writes through null.
  if (std::visit([](auto* target) { return target == nullptr; }, option.target)) return false;
  switch (option.kind) {
    case OptionKind::kSwitch:
      return std::holds_alternative<bool*>(option.target);
    case OptionKind::kText:
      return std::holds_alternative<std::string*>(option.target);
    case OptionKind::kDuration:
      return std::holds_alternative<util::Duration*>(option.target);
    case OptionKind::kInteger:
      return std::holds_alternative<int64_t*>(option.target);
  }
  // Reached only for a kind value outside the enum.
  return false;
}

// The last element of the path, as the program's name in messages: "/usr/bin/tarnwick" and
// "tarnwick/" both give "tarnwick"; an empty path gives ".".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // After trimming, "/" and "///" both keep one slash and give "/".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whole numbers are read as floating-point numbers and truncated toward zero; values beyond
// 64 bits stop at its ends, and nan gives 0.
int64_t truncateToInteger(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // 2^63 is exact as a double while the int64_t maximum is not, so comparing with >= keeps
  // out-of-range values away from the cast; 1e19 gives the maximum and -2^63 itself gives the
  // minimum.
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

util::Error store(const OptionSpec& option, const std::string& text) {
  switch (option.kind) {
    case OptionKind::kSwitch:
      // Matching gives only "true" or "false"; a registered default text may give more.
      if (text != "true" && text != "false") {
        // A default text such as "yes" is refused with a message in the form of
        // strconv.ParseBool's syntax error.
        return util::Error("strconv.ParseBool: parsing \"" + text + "\": invalid syntax");
      }
      *std::get<bool*>(option.target) = text == "true";
      return {};
    case OptionKind::kText:
      *std::get<std::string*>(option.target) = text;
      return {};
    case OptionKind::kDuration: {
      util::Result<util::Duration> duration = util::ParseDuration(text);
      if (!duration.ok()) return duration.error();
      *std::get<util::Duration*>(option.target) = *duration;
      return {};
    }
    case OptionKind::kInteger: {
      // Integers are parsed as floating point, so "1e3" stores 1000 and "2.9" stores 2.
      util::Result<double> number = util::ParseFloat(text);
      if (!number.ok()) return number.error();
      *std::get<int64_t*>(option.target) = truncateToInteger(*number);
      return {};
    }
  }
  return {};
}

}  // namespace

// The built-in options' names and help texts ("ZSH" included) are the interface's: deliberate
// and fixed.
CommandLine::CommandLine() {
  Add({.name = "help",
       .help = "Show context-sensitive help (also try --help-long and --help-man).",
       .kind = OptionKind::kSwitch,
       .target = &help_});
  Add({.name = "help-long",
       .help = "Generate long help.",
       .kind = OptionKind::kSwitch,
       .hidden = true,
       .target = &help_long_});
  Add({.name = "help-man",
       .help = "Generate a man page.",
       .kind = OptionKind::kSwitch,
       .hidden = true,
       .target = &help_man_});
  Add({.name = "completion-bash",
       .help = "Output possible completions for the given args.",
       .kind = OptionKind::kSwitch,
       .hidden = true,
       .target = &completion_bash_});
  Add({.name = "completion-script-bash",
       .help = "Generate completion script for bash.",
       .kind = OptionKind::kSwitch,
       .hidden = true,
       .target = &completion_script_bash_});
  Add({.name = "completion-script-zsh",
       .help = "Generate completion script for ZSH.",
       .kind = OptionKind::kSwitch,
       .hidden = true,
       .target = &completion_script_zsh_});
}

void CommandLine::SetArguments(int argc, char** argv) {
  // argv[0] may be missing or null; baseName("") then gives ".".
  app_name_ = baseName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  // With argc 0 both ends are argv, so the argument list is empty.
  arguments_.assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

void CommandLine::Add(OptionSpec option) {
  if (option.name.empty()) registrationFault("an option needs a long name");
  if (FindLongOption(options_, option.name) != nullptr) {
    registrationFault("option --" + option.name + " registered twice");
  }
  if (!targetMatchesKind(option)) {
    registrationFault("option --" + option.name + " needs a variable of its own kind");
  }
  options_.push_back(std::move(option));
  // A short form given at registration is cleared and set again through SetShortForm so it gets
  // the same character and uniqueness checks as a later call.
  if (options_.back().short_form != 0) {
    const char short_form = options_.back().short_form;
    options_.back().short_form = 0;
    SetShortForm(options_.back().name, short_form);
  }
}

void CommandLine::SetShortForm(std::string_view long_name, char short_form) {
  auto* option = const_cast<OptionSpec*>(FindLongOption(options_, long_name));
  if (option == nullptr) registrationFault("no option --" + std::string(long_name));
  // Refuses control characters, space, '-' and any byte at or above 0x80.
  if (short_form <= ' ' || short_form == '-' || static_cast<unsigned char>(short_form) >= 0x80) {
    registrationFault("option --" + option->name + " cannot have that short form");
  }
  for (const OptionSpec& other : options_) {
    if (&other != option && other.short_form == short_form) {
      registrationFault("short form -" + std::string(1, short_form) + " given twice");
    }
  }
  option->short_form = short_form;
}

void CommandLine::Parse() {
  ParseOutcome outcome = CommandLineAccess::Evaluate(*this, OutputWidth);
  // end is false only when every step succeeded; otherwise the text goes to outcome.fd and the run
  // stops.
  if (!outcome.end) return;
  if (!outcome.text.empty()) util::WriteAll(outcome.fd, outcome.text);
  // _Exit ends without running atexit handlers or static destructors.
  std::_Exit(outcome.status);
}

bool CommandLine::Given(std::string_view long_name) const {
  for (const std::string& name : given_) {
    if (name == long_name) return true;
  }
  return false;
}

ParseOutcome CommandLineAccess::Evaluate(CommandLine& command_line, const WidthFunction& width) {
  const std::vector<OptionSpec>& options = command_line.options_;
  const std::string& app_name = command_line.app_name_;
  auto fail = [&app_name](const std::string& message) {
    // Failures go to descriptor 2 with status 1, after the program's name.
    return ParseOutcome{true, 2, app_name + ": error: " + message + ", try --help\n", 1};
  };

  // 1. Split and match, up to the first failure; what matched before it still counts.
  const MatchResult match = MatchArguments(options, command_line.arguments_);
  auto matched = [&](std::string_view name) {
    for (const MatchedOption& m : match.matched) {
      if (options[m.option].name == name) return true;
    }
    return false;
  };
  // Computed before defaults because a help request skips them, so a bad default text cannot hide
  // the help.
  const bool help_matched = matched("help");

  // 2. Defaults, unless help was asked for in any form.
  if (!help_matched) {
    for (size_t i = 0; i < options.size(); ++i) {
      const OptionSpec& option = options[i];
      if (!option.default_text) continue;
      bool given = false;
      // Only options that no match refers to get their default; a bad default fails at once,
      // before any matched value is stored.
      for (const MatchedOption& m : match.matched) given = given || m.option == i;
      if (given) continue;
      if (util::Error error = store(option, *option.default_text)) return fail(error.message());
    }
  }

  // 3. Store in command-line order; a failure here is reported only after help.
  command_line.given_.clear();
  std::optional<std::string> store_error;
  for (const MatchedOption& m : match.matched) {
    const OptionSpec& option = options[m.option];
    // given_ grows as values are stored, so the second occurrence of an option stops storing and
    // is reported as a repeat; values stored before it stay.
    if (command_line.Given(option.name)) {
      store_error = "flag '" + option.name + "' cannot be repeated";
      break;
    }
    if (util::Error error = store(option, m.value)) {
      store_error = error.message();
      break;
    }
    command_line.given_.push_back(option.name);
  }

  // 4. Generators, the first in command-line order, unless completion was asked for.
  if (!command_line.completion_bash_) {
    for (const MatchedOption& m : match.matched) {
      const std::string& name = options[m.option].name;
      // The width is asked for the descriptor the text goes to: 1 for these outputs, 2 for plain
      // help.
      if (name == "help-long") return {true, 1, HelpText(options, app_name, width(1)), 0};
      if (name == "help-man") return {true, 1, ManPage(options, app_name), 0};
      if (name == "completion-script-bash") return {true, 1, BashCompletionScript(app_name), 0};
      if (name == "completion-script-zsh") return {true, 1, ZshCompletionScript(app_name), 0};
    }
  }
  // 5. Completion candidates.
  if (command_line.completion_bash_) {
    return {true, 1, CompletionCandidates(options, command_line.arguments_), 0};
  }
  // 6. A matching failure wins over help, 7. help over a bad value.
  if (match.error) return fail(*match.error);
  if (help_matched) return {true, 2, HelpText(options, app_name, width(2)), 0};
  if (store_error) return fail(*store_error);
  // The empty outcome has end false: parsing succeeded and the program goes on.
  return {};
}

CommandLine& DefaultCommandLine() {
  static CommandLine* const command_line = new CommandLine();
  return *command_line;
}

}  // namespace tarnwick::cli
