// The collector's one seam to child processes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::collector {

// Where a program was found, and what was searched for it.
struct ProgramLocation {
  std::string path;      // absolute; empty when not found
  std::string searched;  // the PATH searched (the system folders when PATH was unset)
};

// The folders searched when PATH is unset, the sbin ones included: the service often runs as
// root with a bare environment, and apachectl lives in /usr/sbin.
inline constexpr std::string_view kSystemSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Looks name up in path_env (a PATH value; null: unset, then kSystemSearchPath), taking the
// first regular file this process may execute. Empty and relative entries are skipped: they
// would make the program depend on the working directory. Never fails; blocks on the file
// system only.
ProgramLocation FindProgram(std::string_view name, const char* path_env);

// Runs program (at resolved_path when given, else looked up through PATH) with args, the service's
// environment and working directory; standard input and error on /dev/null, standard output
// captured. The child runs in a process group of its own with default signal handling and inherits
// no descriptor of the service. If it has not ended and closed its output within timeout, the whole
// group is killed, reading stops and the child is reaped.
//
// Returns the output when the program exited with status 0; otherwise an error naming the
// cause: `exec: "<program>": executable file not found in $PATH`, "exit status N",
// "signal: killed", "timed out after 10s (process group killed)", or "cancelled (process
// group killed)" when cancel was tripped before the child ended. Errors name program, never
// resolved_path.
//
// Blocks for as long as the child runs: never call it on an io thread. Thread-safe.
util::Result<std::string> RunProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout,
                                     util::CancelToken* cancel = nullptr,
                                     const std::string& resolved_path = "");

}  // namespace tarnwick::collector
