// The collector's one seam to child processes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarnwick::collector {

// Runs program (looked up through PATH) with args, the service's environment and working
// directory; standard input and error on /dev/null, standard output captured. The child runs
// in a process group of its own with default signal handling and inherits no descriptor of
// the service. If it has not ended and closed its output within timeout, the whole group is
// killed, reading stops and the child is reaped.
//
// Returns the output when the program exited with status 0; otherwise an error naming the
// cause: `exec: "<program>": executable file not found in $PATH`, "exit status N",
// "signal: killed", or "timed out after 10s (process group killed)".
//
// Blocks for as long as the child runs: never call it on an io thread. Thread-safe.
util::Result<std::string> RunProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout);

}  // namespace tarnwick::collector
