/*
 * Supplies the process-wide RefillClock backed by std::chrono::steady_clock.
 */
#include "ratelimit/refill_clock.h"

namespace tarnwick::ratelimit {
namespace {

class SteadyClock final : public RefillClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeup,
                 TimePoint deadline, const std::function<bool()>& stop) override {
    // The predicate form rechecks stop after every wake-up, including spurious ones, and returns
    // its value even when the deadline has passed.
    return wakeup.wait_until(lock, deadline, stop);
  }
};

}  // namespace

RefillClock& SteadyRefillClock() {
  static SteadyClock* const clock = new SteadyClock();  // never destroyed: limiters outlive main
  return *clock;
}

}  // namespace tarnwick::ratelimit
