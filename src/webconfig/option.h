// The --web.config.file option.
#pragma once

#include <string>

#include "cli/command_line.h"

namespace tarnwick::webconfig {

void RegisterWebConfigOption(cli::CommandLine& command_line);

// The option's value after parsing; empty when not given. Whether it was given at all is
// cli::DefaultCommandLine().Given("web.config.file").
const std::string& WebConfigFileOption();

}  // namespace tarnwick::webconfig
