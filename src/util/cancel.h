// A one-way signal that work is no longer wanted.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "util/fd.h"

namespace tarnwick::util {

// One side trips the token (a client that left, a collection nobody waits for); the work
// notices by asking Cancelled, by polling Fd alongside its own descriptors, or through a
// callback. Tripping is final and only the first Cancel counts.
//
// Thread-safe: every operation may be called from any thread. mu_ guards fd_ and callbacks_;
// callbacks run outside it. Shared through std::shared_ptr by the side that trips it and the
// work it stops.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Trips the token and runs the callbacks registered so far, on the calling thread.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor that turns readable once the token is tripped (made on first use), or -1 when
  // none can be made: then only Cancelled tells.
  int Fd();
  // Runs callback when the token is tripped, on the tripping thread; at once, on this thread,
  // when it already is.
  void OnCancel(std::function<void()> callback);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  UniqueFd fd_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace tarnwick::util
