// Shell completion: the scripts that hook the program into bash and zsh, and the candidates
// those scripts ask the program for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace tarnwick::cli {

std::string BashCompletionScript(std::string_view app_name);
std::string ZshCompletionScript(std::string_view app_name);

// The candidates for --completion-bash, one per line, no line break after the last. words are
// the arguments after argument 0 as given (before "@" expansion); the first is not considered.
std::string CompletionCandidates(const std::vector<OptionSpec>& options,
                                 const std::vector<std::string>& words);

}  // namespace tarnwick::cli
