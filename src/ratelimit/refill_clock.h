// The refill thread's sense of time: the steady clock in the service, a clock the test moves in
// tests, so that stalls and idle periods are reached without sleeping or stopping a process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarnwick::ratelimit {

// Thread-safety: Now and WaitUntil are called from the refill thread only; an implementation
// must allow other threads to move or read its time meanwhile.
class RefillClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RefillClock() = default;
  virtual TimePoint Now() = 0;
  // With `lock` held on entry and on return: waits on `wakeup` until `stop()` holds or the
  // clock reaches `deadline`. Returns stop(), so true means "stop now".
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                         TimePoint deadline, const std::function<bool()>& stop) = 0;
};

// std::chrono::steady_clock; lives for the whole process.
RefillClock& SteadyRefillClock();

}  // namespace tarnwick::ratelimit
