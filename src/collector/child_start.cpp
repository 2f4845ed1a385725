#include "collector/child_start.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "util/fd.h"

namespace tarnwick::collector {
namespace {

// The child only makes system calls on it: a few hundred bytes would do.
constexpr size_t kStackSize = 64 * 1024;
constexpr int kSignals = 64;
constexpr int kExitWhenFailed = 127;  // posix_spawn's

// The kernel's layout, for rt_sigaction without libc in between.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int output_fd;
  int error;  // set by the child when a step fails; read once the parent resumes
};

struct ChildStack {
  void* base = MAP_FAILED;
  ChildStack() {
    base = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  }
  ~ChildStack() {
    if (base != MAP_FAILED) ::munmap(base, kStackSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* top() const { return static_cast<char*>(base) + kStackSize; }
};

// close_range came with Linux 5.9; without it posix_spawn's own fallback is the way.
bool canCloseRange() {
  static const bool available = ::syscall(SYS_close_range, INT_MAX, INT_MAX, 0) == 0;
  return available;
}

// Inlined into the child's code, so that none of it is instrumented.
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline long rawCall(
    long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// posix_spawn's open action: the target closed first, then the file opened onto it.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool openOnto(int target,
                                                                             int flags) {
  rawCall(SYS_close, target);
  const long opened = rawCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags, 0);
  if (opened < 0) return false;
  if (opened == target) return true;
  if (rawCall(SYS_dup2, opened, target) != target) return false;
  return rawCall(SYS_close, opened) == 0;
}

// Runs in the child, in the parent's memory and on the borrowed stack while the parent waits:
// nothing but system calls, no allocation, no lock, no instrumented code.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* argument) {
  auto* plan = static_cast<ChildPlan*>(argument);
  KernelAction action{};
  for (int sig = 1; sig <= kSignals; ++sig) {
    // glibc keeps its two internal signals (cancellation and set*id) ignored in the child.
    action.handler = sig == 32 || sig == 33 ? SIG_IGN : SIG_DFL;
    rawCall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&action), 0, sizeof action.mask);
  }
  const unsigned long no_signals = 0;
  bool started = rawCall(SYS_setpgid, 0, 0) == 0 && openOnto(0, O_RDONLY);
  if (started) {
    if (plan->output_fd == 1) {
      const long flags = rawCall(SYS_fcntl, 1, F_GETFD);
      started = flags >= 0 && rawCall(SYS_fcntl, 1, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    } else {
      started = rawCall(SYS_dup2, plan->output_fd, 1) == 1;
    }
  }
  started = started && openOnto(2, O_WRONLY) &&
            rawCall(SYS_close_range, 3, static_cast<long>(~0U), 0) == 0 &&
            rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0,
                    sizeof no_signals) == 0;
  if (started) {
    rawCall(SYS_execve, reinterpret_cast<long>(plan->path), reinterpret_cast<long>(plan->argv),
            reinterpret_cast<long>(plan->envp));
  }
  plan->error = errno != 0 ? errno : EINVAL;
  rawCall(SYS_exit_group, kExitWhenFailed);
  return kExitWhenFailed;
}

}  // namespace

int StartChild(const char* path, char* const argv[], char* const envp[], int output_fd,
               pid_t* pid) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes clone for fork and then refuses to start threads: posix_spawn's own
  // clone is hidden from it.
  return -1;
#endif
  thread_local ChildStack stack;
  if (stack.base == MAP_FAILED || !canCloseRange()) return -1;
  ChildPlan plan{path, argv, envp, output_fd, 0};
  // Every signal blocked, glibc's internal ones too, so that no handler runs in the child
  // while it shares the parent's memory.
  const unsigned long all_signals = ~0UL;
  unsigned long previous = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all_signals, &previous, sizeof previous);
  const int child = ::clone(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
  if (child < 0) return clone_error;
  if (plan.error != 0) {
    util::RetryOnEintr([&] { return ::waitpid(child, nullptr, 0); });
    return plan.error;
  }
  *pid = child;
  return 0;
}

}  // namespace tarnwick::collector
