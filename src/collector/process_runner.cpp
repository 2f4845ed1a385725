#include "collector/process_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collector/child_start.h"
#include "util/duration.h"
#include "util/fd.h"
#include "util/sys_error.h"

extern char** environ;

namespace tarnwick::collector {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* description = sigdescr_np(sig);
    std::string name = description ? description : fmt::format("signal {}", sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status {}", status);
}

// Blocks until the child is reaped; the status of a child that cannot be waited for is an error.
util::Result<int> reap(pid_t pid) {
  int status = 0;
  if (util::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return util::SysError("wait", std::to_string(pid), errno);
  }
  return status;
}

// The child's descriptors: /dev/null on 0 and 2, the pipe's write end on 1, nothing else.
// Building them costs a getrlimit per descriptor named (glibc checks each against the limit),
// so each thread keeps the last set it built; the pipe usually gets the same number again.
const posix_spawn_file_actions_t& childDescriptors(int output_fd) {
  struct Cached {
    int output_fd = -1;
    posix_spawn_file_actions_t actions;
    Cached() { posix_spawn_file_actions_init(&actions); }
    ~Cached() { posix_spawn_file_actions_destroy(&actions); }
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;
  };
  thread_local Cached cached;
  if (cached.output_fd == output_fd) return cached.actions;
  posix_spawn_file_actions_destroy(&cached.actions);
  posix_spawn_file_actions_init(&cached.actions);
  const bool built =
      posix_spawn_file_actions_addopen(&cached.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&cached.actions, output_fd, 1) == 0 &&
      posix_spawn_file_actions_addopen(&cached.actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      // Other threads' sockets (the fetch's are not close-on-exec) must not reach the child,
      // where they would outlive the fetch that owns them.
      posix_spawn_file_actions_addclosefrom_np(&cached.actions, 3) == 0;
  // A set left incomplete (out of memory) is used this once, as before, and never kept.
  cached.output_fd = built ? output_fd : -1;
  return cached.actions;
}

// Its own group, so a time-out can kill apachectl and the apache2 it started together; the
// service's ignored signals and blocked mask are not the child's business. The same for every
// child, and posix_spawn only reads it, so one serves every thread.
const posix_spawnattr_t& childAttributes() {
  static const posix_spawnattr_t* const attributes = [] {
    auto* made = new posix_spawnattr_t;
    posix_spawnattr_init(made);
    posix_spawnattr_setflags(
        made,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(made, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(made, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(made, &signals);
    return made;
  }();
  return *attributes;
}

}  // namespace

ProgramLocation FindProgram(std::string_view name, const char* path_env) {
  ProgramLocation location;
  location.searched = path_env != nullptr ? path_env : std::string(kSystemSearchPath);
  std::string_view rest = location.searched;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        location.path = std::move(candidate);
        return location;
      }
    }
    if (colon == std::string_view::npos) return location;
    rest.remove_prefix(colon + 1);
  }
}

util::Result<std::string> RunProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout, util::CancelToken* cancel,
                                     const std::string& resolved_path) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return util::SysError("pipe", program, errno);
  util::UniqueFd read_end(pipe_fds[0]);
  util::UniqueFd write_end(pipe_fds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error = resolved_path.empty() ? -1
                                          : StartChild(resolved_path.c_str(), argv.data(), environ,
                                                       write_end.get(), &pid);
  if (spawn_error == -1) {
    const posix_spawn_file_actions_t& actions = childDescriptors(write_end.get());
    const posix_spawnattr_t& attributes = childAttributes();
    spawn_error =
        resolved_path.empty()
            ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
            : posix_spawn(&pid, resolved_path.c_str(), &actions, &attributes, argv.data(), environ);
  }
  write_end.reset();
  if (spawn_error != 0) {
    // posix_spawnp reports EACCES when it only found files it may not run: not found either.
    if (spawn_error == ENOENT || spawn_error == EACCES || spawn_error == ENOTDIR) {
      return util::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    }
    return util::Error(fmt::format("fork/exec {}: {}", program, util::ErrnoText(spawn_error)));
  }

  // Polled beside the pipe and the child: a tripped token ends the wait like the deadline.
  const int cancel_fd = cancel != nullptr ? cancel->Fd() : -1;
  auto cancelled = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
  std::string output;
  bool timed_out = false;
  char buffer[4096];
  while (!cancelled()) {
    pollfd watch[2] = {{read_end.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // A retry after EINTR recomputes the time left, so the deadline holds.
    const int ready = util::RetryOnEintr([&] { return ::poll(watch, 2, remainingMs(deadline)); });
    if (ready < 0)
      break;  // cannot wait on the pipe: fall through to the bounded wait for the child
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (watch[0].revents == 0) continue;  // the token: the loop's condition ends it
    const ssize_t got =
        util::RetryOnEintr([&] { return ::read(read_end.get(), buffer, sizeof buffer); });
    if (got < 0) {
      if (errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  read_end.reset();

  // The output has ended; the child may still be running (it can close its output early).
  // Wait for it within the same deadline, checking at short, growing intervals.
  int status = 0;
  bool reaped = false;
  if (!timed_out && !cancelled()) {
    // Usually the child has already ended by the time its output does: one check then saves
    // opening, polling and closing a pidfd.
    reaped = util::RetryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid;
  }
  if (!reaped && !timed_out && !cancelled()) {
    // A pidfd turns readable when the child ends, so the wait costs no polling delay on every
    // scrape; where pidfds are missing the checks below do the waiting alone.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
      util::UniqueFd child(static_cast<int>(pidfd));
      pollfd watch[2] = {{child.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      const int ready = util::RetryOnEintr([&] { return ::poll(watch, 2, remainingMs(deadline)); });
      if (ready == 0) timed_out = true;
    }
  }
  if (!reaped && !timed_out && !cancelled()) {
    int pause_ms = 1;
    for (;;) {
      const pid_t done = util::RetryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
      if (done == pid) {
        reaped = true;
        break;
      }
      if (done < 0) return util::SysError("wait", std::to_string(pid), errno);
      const int left = remainingMs(deadline);
      if (left == 0) {
        timed_out = true;
        break;
      }
      if (cancelled()) break;
      ::poll(nullptr, 0, std::min(pause_ms, left));
      pause_ms = std::min(pause_ms * 2, 50);
    }
  }
  if (!reaped) {
    // The child has not been reaped, so its pid (and group id) cannot have been reused.
    ::kill(-pid, SIGKILL);
    if (auto waited = reap(pid); !waited.ok()) return waited.error();
    if (!timed_out) return util::Error("cancelled (process group killed)");
    return util::Error(
        fmt::format("timed out after {} (process group killed)", util::FormatDuration(timeout)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return util::Error(exitText(status));
  return output;
}

}  // namespace tarnwick::collector
