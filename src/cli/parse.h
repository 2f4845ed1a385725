// The parser's decision for one command line, apart from writing it out and ending the process,
// so that every path can be examined in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace tarnwick::cli {

// The width of a text about to be written to the descriptor (OutputWidth in the program).
using WidthFunction = std::function<int64_t(int fd)>;

// Either set-up goes on (end == false, values stored), or text goes to fd and the process
// ends with status.
struct ParseOutcome {
  bool end = false;
  int fd = 0;
  std::string text;
  int status = 0;
};

class CommandLineAccess {
 public:
  // Runs the whole parse (matching, defaults, storing, generators, completion, help, errors)
  // and stores the values, but neither writes nor exits.
  static ParseOutcome Evaluate(CommandLine& command_line, const WidthFunction& width);

  static const std::vector<OptionSpec>& Options(const CommandLine& command_line) {
    return command_line.options_;
  }
};

}  // namespace tarnwick::cli
