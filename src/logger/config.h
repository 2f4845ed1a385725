// The log settings of the configuration file.
#pragma once

#include <string>

#include "util/duration.h"

namespace tarnwick::logger {

struct Config {
  std::string Level;        // "level"
  std::string LogPath;      // "log_path"
  std::string MaxSize;      // "max_size", a byte size such as "10MB"
  util::Duration MaxAge{};  // "max_age"
};

}  // namespace tarnwick::logger
