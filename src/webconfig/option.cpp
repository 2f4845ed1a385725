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
                    .help = "Path to a web configuration file (TLS, basic authentication, "
                            "security headers); overrides web_config_file of the configuration",
                    .kind = cli::OptionKind::kText,
                    .target = &webConfigFile()});
}

const std::string& WebConfigFileOption() { return webConfigFile(); }

}  // namespace tarnwick::webconfig
