// The service from start to exit.
#pragma once

#include <string>

#include "util/error.h"

namespace tarnwick::server {

// Sets the logger to standard error, builds the Server, logs the version, sets up, serves
// until a signal or a serving failure, stops, and returns the serving failure (or the set-up
// error). An empty version is "1.0.0". Call once per process, from the main thread.
util::Error Run(std::string name, std::string version);

// Run, then the exit status: 0, or 1 after the error's text and a line break on standard error.
int Main(std::string name, std::string version);

// Raises the soft limit on open files toward the hard limit, to at most 65,536; never lowers it,
// and a failure changes nothing.
void RaiseOpenFilesLimit();

}  // namespace tarnwick::server
