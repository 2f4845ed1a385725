// Starting a child of a known path without posix_spawn's per-call stack.
#pragma once

#include <sys/types.h>

namespace tarnwick::collector {

// Starts the program at path (absolute) with argv and envp as posix_spawn does for RunProgram:
// /dev/null on standard input and error, output_fd on standard output and no other
// descriptor, a process group of its own, every signal at its default action (glibc's two
// internal ones ignored, as its posix_spawn leaves them) and none blocked.
//
// posix_spawn maps and unmaps a stack for the child on every call, and unmapping in a
// process with threads on several CPUs costs a round of TLB shootdowns; this keeps one stack
// per calling thread instead. Returns 0 and sets *pid, or the error number of the step that
// failed (exec included) as posix_spawn would return it, the child reaped; returns -1 without
// starting anything when this way of starting is not available here (the caller then uses
// posix_spawn). Thread-safe.
int StartChild(const char* path, char* const argv[], char* const envp[], int output_fd, pid_t* pid);

}  // namespace tarnwick::collector
