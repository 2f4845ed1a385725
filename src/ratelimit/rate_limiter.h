// Token-bucket limiter for the metrics endpoint: a burst of size requests, then one per
// interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ratelimit/refill_clock.h"
#include "ratelimit/token_bucket.h"
#include "util/duration.h"
#include "util/error.h"

namespace tarnwick::ratelimit {

// Get is lock-free, never waits and never allocates, so it is safe on an io thread for every
// scrape. One refill thread adds a token per tick from creation until Stop (or destruction).
// Get, Tokens and Stop may be called from any thread.
class RateLimiter {
 public:
  ~RateLimiter();  // stops and joins the refill thread
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: an empty error on success, "rate limited" when the bucket is empty.
  util::Error Get();

  // Ends the refill thread and waits for it; the tokens left stay available to Get. Idempotent.
  // The service itself never calls it: the refill runs for the life of the process.
  void Stop();

  // The tokens in the bucket right now (for tests and diagnostics).
  int64_t Tokens() const { return tokens_.Tokens(); }

 private:
  friend util::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(util::Duration interval,
                                                                   int64_t size,
                                                                   RefillClock& clock);
  RateLimiter(util::Duration interval, int64_t size, RefillClock& clock);

  // The refill thread's body.
  void startRefreshTokens();

  TokenBucket tokens_;
  const util::Duration limit_;
  RefillClock& clock_;
  const std::chrono::steady_clock::time_point created_;  // the ticks' grid starts here
  std::mutex stop_mutex_;                                // guards stopping_, with stop_wakeup_
  std::condition_variable stop_wakeup_;
  bool stopping_ = false;
  std::once_flag join_once_;
  std::thread refill_;  // last: starts once everything above exists
};

// A running limiter, full, whose first refill tick comes one interval from now. Errors, in
// the order checked: size <= 0 "limit must be greater than zero"; interval <= 0 "invalid limit".
// `clock` (the steady clock unless a test gives another) must outlive the limiter.
util::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(util::Duration interval, int64_t size,
                                                          RefillClock& clock = SteadyRefillClock());

}  // namespace tarnwick::ratelimit
