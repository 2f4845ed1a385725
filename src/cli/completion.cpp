/*
 * Produces the bash and zsh completion scripts and the candidate list those scripts ask for. Each
 * script defines one bash function that runs the program with --completion-bash and the words
 * typed so far, then filters the output with compgen; the zsh script first loads bashcompinit so
 * the same function works there. CompletionCandidates answers that call from the option table,
 * offering only long option names.
 */
#include "cli/completion.h"

#include <optional>

namespace tarnwick::cli {
namespace {

std::string completionFunction(std::string_view app_name) {
  std::string function_name = "_";
  function_name.append(app_name).append("_bash_autocomplete");
  std::string out;
  out.append(function_name).append("() {\n");
  out.append(
      "    local cur prev opts base\n"
      "    COMPREPLY=()\n"
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "    opts=$( ${COMP_WORDS[0]} --completion-bash ${COMP_WORDS[@]:1:$COMP_CWORD} )\n"
      "    COMPREPLY=( $(compgen -W \"${opts}\" -- ${cur}) )\n"
      "    return 0\n"
      "}\n");
  out.append("complete -F ").append(function_name).append(" ").append(app_name).append("\n");
  return out;
}

}  // namespace

std::string BashCompletionScript(std::string_view app_name) {
  return "\n" + completionFunction(app_name) + "\n";
}

std::string ZshCompletionScript(std::string_view app_name) {
  std::string out = "\n#compdef ";
  out.append(app_name).append("\n");
  out.append("autoload -U compinit && compinit\n");
  out.append("autoload -U bashcompinit && bashcompinit\n\n");
  return out + completionFunction(app_name);
}

std::string CompletionCandidates(const std::vector<OptionSpec>& options,
                                 const std::vector<std::string>& words) {
  // words[0] is "--completion-bash" itself, so fewer than two words means nothing was typed after
  // the program name; for the same reason the word before the last is looked at only when there
  // are more than two.
  if (words.size() < 2) return {};
  const std::string& last = words[words.size() - 1];
  const std::string* before = words.size() > 2 ? &words[words.size() - 2] : nullptr;

  std::optional<std::string_view> name;
  if (last.starts_with("--")) {
    name = std::string_view(last).substr(2);
  } else if (before != nullptr && before->starts_with("--")) {
    name = std::string_view(*before).substr(2);
  }
  // Without an option being typed there is nothing to offer: no commands, no positional words.
  if (!name) return {};
  // A complete option name: its value is being typed, and no option offers values.
  for (const OptionSpec& option : options) {
    // An exact name such as "--help" offers nothing, while a partial one such as "--he" offers
    // every visible option, leaving compgen to filter by prefix.
    if (option.name == *name) return {};
  }
  std::string out;
  for (const OptionSpec& option : options) {
    if (option.hidden) continue;
    // Names are joined by "\n" with none after the last, and hidden options never appear.
    if (!out.empty()) out.push_back('\n');
    out.append("--").append(option.name);
  }
  return out;
}

}  // namespace tarnwick::cli
