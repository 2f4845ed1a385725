// The help text and the man page, generated from the option table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace tarnwick::cli {

// The output width for a text written to fd: COLUMNS when it holds a whole number (whatever
// its value), else the terminal's column count when fd is a terminal, else 80.
int64_t OutputWidth(int fd);

// Breaks words into lines of at most max characters (a word longer than max gets a line of
// its own). Chooses the breaks that first minimise the squared excess of overlong lines, then
// the squared unused width of every line but the last plus 64 for each line that does not end
// in ".", ",", ":" or ";". Returns the index of each line's first word, then words.size().
std::vector<size_t> WrapWords(const std::vector<std::string>& words, int64_t max);

// The help of --help and --help-long for a terminal of the given width.
std::string HelpText(const std::vector<OptionSpec>& options, std::string_view app_name,
                     int64_t width);

// The roff man page of --help-man.
std::string ManPage(const std::vector<OptionSpec>& options, std::string_view app_name);

}  // namespace tarnwick::cli
