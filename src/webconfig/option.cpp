/*
 * Registers the text option web.config.file, whose parsed value is written into a heap string that
 * lives for the whole process. Other code reads that string through WebConfigFileOption; it stays
 * empty until the command line is parsed.
 */
#include "webconfig/option.h"

namespace tarnwick::webconfig {
namespace {

// Process-wide and never destroyed, like every option value.
std::string& webConfigFile() {
  static auto* path = new std::string;
  return *path;
}

}  // namespace

void RegisterWebConfigOption(cli::CommandLine& command_line) {
  command_line.Add({.name = "web.config.file",
                    .help = "Web configuration file: TLS, basic authentication, security headers",
                    .kind = cli::OptionKind::kText,
                    .default_text = "",
                    .target = &webConfigFile()});
}

const std::string& WebConfigFileOption() { return webConfigFile(); }

}  // namespace tarnwick::webconfig
