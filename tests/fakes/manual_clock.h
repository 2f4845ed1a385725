// A refill clock that only the test moves.
#pragma once

#include <atomic>
#include <chrono>

#include "ratelimit/refill_clock.h"

namespace tarnwick::fakes {

// Thread-safe: the test advances it while the refill thread waits on it. Waits() counts the
// refill thread's waits begun, so a test can tell that a tick has been handled and the thread
// is asleep again, with nothing left to happen until the clock moves.
class ManualClock final : public ratelimit::RefillClock {
 public:
  TimePoint Now() override { return now_.load(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                 TimePoint deadline, const std::function<bool()>& stop) override {
    waits_.fetch_add(1);
    while (!stop()) {
      if (now_.load() >= deadline) return false;
      // The test moves the clock without the limiter's lock, so poll briefly rather than
      // rely on a notification.
      wakeup.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  void Advance(std::chrono::nanoseconds by) {
    now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(by));
  }
  int64_t Waits() const { return waits_.load(); }

 private:
  std::atomic<TimePoint> now_{std::chrono::steady_clock::now()};
  std::atomic<int64_t> waits_{0};
};

}  // namespace tarnwick::fakes
