// The one line `--version` prints.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

// "<app> <version> (revision <git revision>, <compiler id> <compiler version>)", as this
// binary was built.
std::string VersionLine(std::string_view app_name, std::string_view version);

}  // namespace tarnwick::cli
