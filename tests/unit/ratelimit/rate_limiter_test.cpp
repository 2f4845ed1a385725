#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/manual_clock.h"
#include "ratelimit/token_bucket.h"

namespace tarnwick::ratelimit {
namespace {

using namespace std::chrono_literals;

// Polls until the condition holds or the generous limit passes; waits never assert speed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::shared_ptr<RateLimiter> mustCreate(util::Duration interval, int64_t size) {
  auto limiter = NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.error().message();
  return limiter.ok() ? *limiter : nullptr;
}

// Takes tokens until the first refusal and returns how many were granted.
int64_t burst(RateLimiter& limiter) {
  int64_t granted = 0;
  while (!limiter.Get()) ++granted;
  return granted;
}

TEST(NewRateLimiterTest, RefusesSettingsThatAreNotPositiveSizeFirst) {
  struct Case {
    util::Duration interval;
    int64_t size;
    const char* error;
  };
  const Case cases[] = {
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {0s, 0, "limit must be greater than zero"},  // both wrong: the size is reported
      {-1s, -1, "limit must be greater than zero"},
      {0s, 1, "invalid limit"},
      {-1ns, 100, "invalid limit"},
  };
  for (const Case& c : cases) {
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok()) << c.interval.count() << "ns size " << c.size;
    EXPECT_EQ(limiter.error().message(), c.error) << c.interval.count() << "ns size " << c.size;
  }
}

TEST(RateLimiterTest, BurstOfSizeThenRefused) {
  for (int64_t size : {1, 5, 100}) {
    auto limiter = mustCreate(1h, size);
    ASSERT_NE(limiter, nullptr);
    EXPECT_EQ(limiter->Tokens(), size);
    EXPECT_EQ(burst(*limiter), size);
    util::Error refused = limiter->Get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.message(), "rate limited");
    EXPECT_EQ(limiter->Tokens(), 0) << "a refused take must leave the bucket at 0";
  }
}

TEST(RateLimiterTest, RefusedTakeLeavesZeroAndNextTickGivesOne) {
  auto limiter = mustCreate(300ms, 1);
  ASSERT_NE(limiter, nullptr);
  ASSERT_FALSE(limiter->Get());
  ASSERT_TRUE(limiter->Get());
  EXPECT_EQ(limiter->Tokens(), 0);
  ASSERT_TRUE(eventually([&] { return limiter->Tokens() == 1; }));
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, IdleRefillIsCappedAtSize) {
  fakes::ManualClock clock;
  auto limiter = NewRateLimiter(20ms, 5, clock);
  ASSERT_TRUE(limiter.ok());
  EXPECT_EQ(burst(**limiter), 5);
  // Many more ticks than the bucket holds go by while nobody takes, one interval at a time.
  for (int tick = 1; tick <= 50; ++tick) {
    clock.Advance(20ms);
    ASSERT_TRUE(eventually([&] { return clock.Waits() == tick + 1; })) << tick;
  }
  EXPECT_EQ((*limiter)->Tokens(), 5);
  (*limiter)->Stop();
  EXPECT_EQ(burst(**limiter), 5);
}

TEST(RateLimiterTest, StopEndsTheRefill) {
  auto limiter = mustCreate(20ms, 3);
  ASSERT_NE(limiter, nullptr);
  limiter->Stop();
  limiter->Stop();  // idempotent
  EXPECT_EQ(burst(*limiter), 3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(limiter->Tokens(), 0);
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, StopWakesALongWait) {
  // With an interval of a century the refill thread sleeps "forever"; Stop (and destruction)
  // must still end it instead of hanging the test.
  auto limiter = mustCreate(std::chrono::hours(24 * 365 * 100), 2);
  ASSERT_NE(limiter, nullptr);
  auto maximal = mustCreate(util::Duration::max(), 2);
  ASSERT_NE(maximal, nullptr);
  limiter->Stop();
  maximal.reset();
  EXPECT_EQ(limiter->Tokens(), 2);
}

// A process that was stopped (or a machine suspended) for many intervals gets one token for
// the whole pause, not one per missed tick, and the ticks stay on their grid afterwards.
TEST(RateLimiterTest, LongStallAddsOneToken) {
  fakes::ManualClock clock;
  auto made = NewRateLimiter(200ms, 20, clock);
  ASSERT_TRUE(made.ok());
  RateLimiter& limiter = **made;
  EXPECT_EQ(burst(limiter), 20);
  ASSERT_TRUE(eventually([&] { return clock.Waits() == 1; }));  // asleep until the first tick

  clock.Advance(2s);  // ten intervals at once
  ASSERT_TRUE(eventually([&] { return clock.Waits() == 2; }));
  EXPECT_EQ(limiter.Tokens(), 1);

  // The next tick is the grid point after the stall (2.2 s), not one interval after waking.
  clock.Advance(199ms);
  EXPECT_EQ(clock.Waits(), 2);
  EXPECT_EQ(limiter.Tokens(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(eventually([&] { return clock.Waits() == 3; }));
  EXPECT_EQ(limiter.Tokens(), 2);
}

TEST(RateLimiterTest, ConcurrentTakesNeverLeaveTheRange) {
  constexpr int64_t kSize = 8;
  auto limiter = mustCreate(1ms, kSize);
  ASSERT_NE(limiter, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int64_t> out_of_range{0};
  std::atomic<int64_t> granted{0};
  std::thread observer([&] {
    while (!done.load()) {
      const int64_t n = limiter->Tokens();
      if (n < 0 || n > kSize) out_of_range.fetch_add(1);
    }
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!limiter->Get()) granted.fetch_add(1);
      }
    });
  }
  for (auto& taker : takers) taker.join();
  done = true;
  observer.join();
  limiter->Stop();
  EXPECT_EQ(out_of_range.load(), 0);
  EXPECT_GE(granted.load(), kSize);
  EXPECT_GE(limiter->Tokens(), 0);
  EXPECT_LE(limiter->Tokens(), kSize);
}

// The counter's conservation law under contention: what was taken plus what is left equals
// what was there plus what was added. A lost update in either direction breaks it.
TEST(TokenBucketTest, TakesAndAddsBalanceUnderContention) {
  constexpr int64_t kCapacity = 16;
  TokenBucket bucket(kCapacity);
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> added{0};
  std::atomic<int64_t> out_of_range{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    const bool adder = t % 2 == 0;
    threads.emplace_back([&, adder] {
      for (int i = 0; i < 50000; ++i) {
        if (adder ? bucket.TryAdd() : bucket.TryTake()) (adder ? added : taken).fetch_add(1);
        const int64_t n = bucket.Tokens();
        if (n < 0 || n > kCapacity) out_of_range.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(out_of_range.load(), 0);
  EXPECT_EQ(kCapacity + added.load() - taken.load(), bucket.Tokens());
  EXPECT_GT(taken.load(), kCapacity) << "the adders should have refilled the bucket";
}

TEST(TokenBucketTest, NeverCrossesItsBounds) {
  TokenBucket bucket(2);
  EXPECT_FALSE(bucket.TryAdd());
  EXPECT_EQ(bucket.Tokens(), 2);
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
  EXPECT_EQ(bucket.Tokens(), 0);
  EXPECT_TRUE(bucket.TryAdd());
  EXPECT_EQ(bucket.Tokens(), 1);
}

}  // namespace
}  // namespace tarnwick::ratelimit
