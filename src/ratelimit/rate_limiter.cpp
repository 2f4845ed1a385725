#include "ratelimit/rate_limiter.h"

#include <limits>

namespace tarnwick::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// Built once, so that a refused request copies a shared pointer instead of allocating.
const util::Error& rateLimitedError() {
  static const util::Error* const kError = new util::Error("rate limited");
  return *kError;
}

// An interval of hundreds of years must not wrap the clock around into the past.
Clock::time_point saturatingAdd(Clock::time_point at, util::Duration interval) {
  const auto room = Clock::time_point::max() - at;
  if (interval >= room) return Clock::time_point::max();
  return at + std::chrono::duration_cast<Clock::duration>(interval);
}

}  // namespace

RateLimiter::RateLimiter(util::Duration interval, int64_t size, RefillClock& clock)
    : tokens_(size), limit_(interval), clock_(clock), created_(clock.Now()), refill_([this] {
        startRefreshTokens();
      }) {}

RateLimiter::~RateLimiter() { Stop(); }

util::Error RateLimiter::Get() {
  if (tokens_.TryTake()) return {};
  return rateLimitedError();
}

void RateLimiter::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_wakeup_.notify_all();
  std::call_once(join_once_, [this] {
    if (refill_.joinable() && refill_.get_id() != std::this_thread::get_id()) refill_.join();
  });
}

void RateLimiter::startRefreshTokens() {
  // Ticks fall on a fixed grid from creation. If the thread wakes late (a stalled process, a
  // suspended machine), every grid point it slept through counts as one pending tick, and only
  // one tick is ever pending: the refill adds a single token and moves on to the next grid
  // point still ahead.
  Clock::time_point next = saturatingAdd(created_, limit_);
  std::unique_lock lock(stop_mutex_);
  for (;;) {
    if (clock_.WaitUntil(lock, stop_wakeup_, next, [this] { return stopping_; })) return;
    tokens_.TryAdd();  // dropped when the bucket is full
    const Clock::time_point now = clock_.Now();
    next = saturatingAdd(next, limit_);
    if (next <= now) {
      const auto missed = (now - next) / limit_ + 1;
      next = saturatingAdd(next, limit_ * missed);
    }
  }
}

util::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(util::Duration interval, int64_t size,
                                                          RefillClock& clock) {
  if (size <= 0) return util::Error("limit must be greater than zero");
  if (interval <= util::Duration::zero()) return util::Error("invalid limit");
  return std::shared_ptr<RateLimiter>(new RateLimiter(interval, size, clock));
}

}  // namespace tarnwick::ratelimit
