// Reading a whole file that is known to be small: a secret, a certificate, a configuration.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace tarnwick::util {

// The whole file, refused when longer than max_size, so that a device or a huge file named by
// mistake is never read into memory. Errors name the file, never its content:
// "open <path>: ...", "read <path>: ...", "read <path>: longer than N bytes".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_size);

}  // namespace tarnwick::util
