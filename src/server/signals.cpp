#include "server/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include "logger/logger.h"
#include "util/fd.h"
#include "util/sys_error.h"

namespace tarnwick::server {
namespace {

// The write end of the pending-signal pipe; the handler only writes one byte to it.
std::atomic<int> pending_signal_fd{-1};

extern "C" void OnStopSignal(int signal_number) {
  const int saved_errno = errno;
  int fd = pending_signal_fd.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: once the first signal has been taken nobody reads, and a full pipe
    // just drops the later ones.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

std::string_view SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default: {
      static thread_local std::string text;
      text = "signal " + std::to_string(signal_number);
      return text;
    }
  }
}

void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& on_registered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger::LogFormatted(logger::kErrorLevel, "signal handling unavailable: pipe: {}",
                         util::ErrnoText(errno));
    if (on_registered) on_registered();
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pending_signal_fd.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (on_registered) on_registered();

  // Neither end is ever closed: a later signal still writes to the pipe, and a closed read end
  // would turn that write into SIGPIPE.
  unsigned char received = 0;
  if (util::RetryOnEintr([&] { return ::read(fds[0], &received, 1); }) != 1) {
    return;  // cannot happen while the write end is open
  }
  logger::LogFormatted(logger::kInfoLevel, "service received signal: {}", SignalName(received));
  callback();
}

}  // namespace tarnwick::server
