#include "util/step_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace tarnwick::util {
namespace {

// Steps that only finish once all of them run at the same time: a bounded set of threads would
// leave some waiting for good, as overlapping scrapes would be.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : needed_(count) {}

  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= needed_; });
    ++finished_;
    cv_.notify_all();
  }

  // True when every step arrived and finished, each on a thread of its own.
  bool WaitForAll() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ == needed_; }) &&
           arrived_ == needed_ && static_cast<int>(threads_.size()) == needed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int needed_;
  int arrived_ = 0;
  int finished_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(StepThreadsTest, EveryStepRunsAtOnceOnAThreadOfItsOwnRoundAfterRound) {
  // Later rounds find threads of earlier ones waiting and hand them steps; a round larger than
  // the number kept waiting needs new threads as well.
  for (int count : {3, 12, 2, 12}) {
    Rendezvous rendezvous(count);
    for (int i = 0; i < count; ++i) RunStepThread([&rendezvous] { rendezvous.Arrive(); });
    EXPECT_TRUE(rendezvous.WaitForAll()) << "round of " << count;
  }
}

}  // namespace
}  // namespace tarnwick::util
