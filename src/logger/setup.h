// Turning the log settings of the configuration into the log file.
#pragma once

#include "logger/config.h"
#include "util/error.h"

namespace tarnwick::logger {

// Reads MaxSize as a byte size; on failure logs "Parsing log size failed: <error>" at error
// (still on standard error) and returns the error. Otherwise makes the rotating file at
// LogPath the logger's only output, with the configured level. A size of 2^63 bytes or more
// means no size limit. Call once, during set-up.
util::Error SetUpLogFile(const Config& config);

}  // namespace tarnwick::logger
