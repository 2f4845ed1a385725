/*
 * Builds the version line from the name, the version and the TARNWICK_REVISION and
 * TARNWICK_COMPILER build macros.
 */
#include "cli/version.h"

#include <fmt/format.h>

namespace tarnwick::cli {

std::string VersionLine(std::string_view app_name, std::string_view version) {
  return fmt::format("{} {} (revision {}, {})", app_name, version, TARNWICK_REVISION,
                     TARNWICK_COMPILER);
}

}  // namespace tarnwick::cli
