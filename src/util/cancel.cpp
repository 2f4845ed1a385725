#include "util/cancel.h"

#include <sys/eventfd.h>

#include <cstdint>
#include <utility>

namespace tarnwick::util {

void CancelToken::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_) {
      const uint64_t one = 1;
      // An eventfd write of 1 cannot block or fail short of overflow, which one write cannot
      // reach; the result is ignored for that reason.
      [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
    }
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
}

int CancelToken::Fd() {
  std::lock_guard lock(mu_);
  if (!fd_) {
    // Made readable at once when the token is already tripped.
    fd_.reset(::eventfd(Cancelled() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  return fd_.get();
}

void CancelToken::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!Cancelled()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace tarnwick::util
