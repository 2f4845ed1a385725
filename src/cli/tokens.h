// Splitting command-line words into tokens and matching them against the option table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace tarnwick::cli {

// One option found on the command line, with its value text as it will be converted: the
// attached or following word for options with a value, "true" or "false" for switches.
struct MatchedOption {
  size_t option;  // index in the option table
  std::string value;
};

// The options matched in command-line order, up to the first failure, and that failure's
// message ("unknown long flag '--foo'", "unexpected foo", an "@" file error, ...).
struct MatchResult {
  std::vector<MatchedOption> matched;
  std::optional<std::string> error;
};

// The option with that long name (case-sensitive), or nullptr.
const OptionSpec* FindLongOption(const std::vector<OptionSpec>& options,
                                 std::string_view long_name);

// Reads the words after argument 0; "@" files are read as their words are reached, so a
// failure earlier on the line leaves later files unread.
MatchResult MatchArguments(const std::vector<OptionSpec>& options,
                           const std::vector<std::string>& words);

}  // namespace tarnwick::cli
