// The rate limiter's bucket: a bounded counter of tokens that carry no data.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::ratelimit {

// Thread-safe without locks: TryTake and TryAdd are compare-and-swap loops that never wait
// for another thread and never move the count outside 0..capacity, whatever runs beside them.
class TokenBucket {
 public:
  // Starts full. capacity must be positive (NewRateLimiter checks it).
  explicit TokenBucket(int64_t capacity) : capacity_(capacity), tokens_(capacity) {}
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Removes one token if there is one; false when the bucket was empty.
  bool TryTake() {
    int64_t current = tokens_.load(std::memory_order_relaxed);
    while (current > 0) {
      if (tokens_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Adds one token unless the bucket is full; false when the token was dropped.
  bool TryAdd() {
    int64_t current = tokens_.load(std::memory_order_relaxed);
    while (current < capacity_) {
      if (tokens_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  int64_t Tokens() const { return tokens_.load(std::memory_order_acquire); }
  int64_t Capacity() const { return capacity_; }

 private:
  static_assert(std::atomic<int64_t>::is_always_lock_free, "a take must never wait for a lock");

  const int64_t capacity_;
  std::atomic<int64_t> tokens_;
};

}  // namespace tarnwick::ratelimit
