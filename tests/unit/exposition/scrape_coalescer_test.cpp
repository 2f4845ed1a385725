/*
 * Tests how ScrapeCoalescer merges concurrent scrapes. Each test calls Join with a target key, an
 * optional cancel token and a Deliver callback, then checks the Joined value returned and what
 * each callback receives. GatedCollector holds every collection on a condition variable until
 * Release or until its sink's token is cancelled, so a test can keep a collection in flight while
 * more scrapes arrive. Fixture builds the coalescer with 2 as its second argument and a spawn
 * function that runs each piece of work on a thread it keeps; its destructor releases the
 * collector and joins those threads. Outcome turns a Deliver callback into a promise, so a test
 * can block until a scrape is answered.
 */
#include "exposition/scrape_coalescer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fake_collector.h"

namespace tarnwick::exposition {
namespace {

using std::chrono::seconds;
using Joined = ScrapeCoalescer::Joined;

// A collector that holds each collection until released (or cancelled), then sends one gauge
// numbered by its collection. Counts collections and the ones it saw cancelled.
class GatedCollector : public Collector {
 public:
  void Describe(std::vector<std::shared_ptr<const Desc>>&) override {}
  void Collect(SampleSink& sink) override {
    // Numbers count up from 1 per collection, so a delivered gauge value tells which collection
    // produced it; a scrape that starts after a finished one therefore sees 2.
    const int number = ++started;
    // The code allows this to be null, so every use below checks it first.
    util::CancelToken* cancel = sink.Cancellation();
    std::unique_lock lock(mu_);
    // The 20-second limit keeps a test that never releases from hanging forever. The predicate
    // rechecks released_ and the token on each wakeup, which is why tests call Poke after
    // cancelling a token.
    cv_.wait_for(lock, seconds(20),
                 [&] { return released_ || (cancel != nullptr && cancel->Cancelled()); });
    // Checked before sending, so a cancelled collection sends nothing and is counted even if it
    // was also released.
    if (cancel != nullptr && cancel->Cancelled()) {
      ++cancelled;
      return;
    }
    sink.Send(testing::Gauge("collection", "h", number));
  }
  void Release() {
    // Setting the flag under the mutex means a waiter cannot miss it between its predicate check
    // and its wait.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Wakes waiters so they look at their token again.
  void Poke() { cv_.notify_all(); }

  // Both counters are atomic because collection threads write them while the test thread reads
  // them.
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// What one joined scrape received: the value of the gauge, or -1 for no result.
struct Outcome {
  std::promise<double> value;
  // The callback captures this, so the Outcome must outlive the delivery. A promise takes only one
  // value, so each Outcome serves a single Join.
  ScrapeCoalescer::Deliver Deliver() {
    return [this](const GatherResult* result) {
      // A null result or one with no families maps to -1; otherwise this is the gauge value of the
      // first family's first metric.
      value.set_value(result == nullptr || result->families.empty()
                          ? -1
                          : result->families[0].metric(0).gauge().value());
    };
  }
};

struct Fixture {
  GatedCollector collector;
  Gatherer gatherer;
  std::vector<std::thread> threads;
  // The spawn function appends each work item to threads as a new thread. The coalescer is
  // declared after gatherer and threads, so both exist when it is built.
  ScrapeCoalescer coalescer{
      gatherer, 2, [this](std::function<void()> work) { threads.emplace_back(std::move(work)); }};
  Fixture() { EXPECT_FALSE(gatherer.Register(collector)); }
  ~Fixture() {
    // Release comes before the joins; otherwise a collection still gated would keep its thread
    // waiting up to 20 seconds.
    collector.Release();
    for (auto& t : threads) t.join();
  }
  // Polls up to 2000 times at 5 ms, about 10 seconds, then asserts that exactly n collections
  // began. A failing ASSERT here returns only from this helper.
  void WaitStarted(int n) {
    for (int i = 0; i < 2000 && collector.started < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(collector.started, n);
  }
};

TEST(ScrapeCoalescerTest, OverlappingScrapesShareOneCollectionLaterOnesStartAnew) {
  Fixture f;
  Outcome first, second, third;
  EXPECT_EQ(f.coalescer.Join("t", nullptr, first.Deliver()), Joined::kStarted);
  // Waiting until the collection has begun makes the second Join land while it is in flight.
  f.WaitStarted(1);
  EXPECT_EQ(f.coalescer.Join("t", nullptr, second.Deliver()), Joined::kShared);
  f.collector.Release();
  EXPECT_EQ(first.value.get_future().get(), 1);
  EXPECT_EQ(second.value.get_future().get(), 1);
  // Joining the first thread ensures the first collection has fully ended before the third Join.
  // Erasing it keeps the destructor from joining it a second time.
  f.threads.front().join();
  f.threads.erase(f.threads.begin());

  // The collection has ended: the next scrape runs its own.
  EXPECT_EQ(f.coalescer.Join("t", nullptr, third.Deliver()), Joined::kStarted);
  EXPECT_EQ(third.value.get_future().get(), 2);
  // Two collections in all, because the second scrape added none.
  EXPECT_EQ(f.collector.started, 2);
}

TEST(ScrapeCoalescerTest, DistinctTargetsPastTheCapAreRefusedAtOnce) {
  Fixture f;  // cap of 2
  Outcome a, b, a2, c;
  EXPECT_EQ(f.coalescer.Join("a", nullptr, a.Deliver()), Joined::kStarted);
  EXPECT_EQ(f.coalescer.Join("b", nullptr, b.Deliver()), Joined::kStarted);
  // Two distinct targets are already collecting, so this third one is expected to be refused at
  // once.
  EXPECT_EQ(f.coalescer.Join("c", nullptr, c.Deliver()), Joined::kRefused);
  EXPECT_EQ(f.coalescer.Join("a", nullptr, a2.Deliver()), Joined::kShared);  // never refused
  // Only a and b count; the shared join and the refused one add nothing.
  EXPECT_EQ(f.coalescer.running(), 2u);
  f.collector.Release();
  EXPECT_GT(a.value.get_future().get(), 0);
  EXPECT_GT(a2.value.get_future().get(), 0);
  EXPECT_GT(b.value.get_future().get(), 0);
  // Every work thread is joined before the count is read, so no finished collection can still be
  // counted.
  for (auto& t : f.threads) t.join();
  f.threads.clear();
  EXPECT_EQ(f.coalescer.running(), 0u);
}

TEST(ScrapeCoalescerTest, ACallersOwnGatherRunsInsteadAndIsSharedByItsKey) {
  Fixture f;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> own_runs{0};
  // own replaces the shared gatherer for one target. It counts its runs, blocks until gate is
  // opened, then returns one family with a gauge of 42, built in an arena that is moved into the
  // result together with the family pointer.
  auto own = [&own_runs, opened](util::CancelToken*) {
    ++own_runs;
    opened.wait();
    auto arena = std::make_unique<google::protobuf::Arena>();
    auto* family =
        google::protobuf::Arena::CreateMessage<io::prometheus::client::MetricFamily>(arena.get());
    family->add_metric()->mutable_gauge()->set_value(42);
    GatherResult result;
    result.families = Families(std::move(arena), {family});
    return result;
  };
  Outcome first, second, shared_gatherer;
  EXPECT_EQ(f.coalescer.Join("probe", nullptr, first.Deliver(), own), Joined::kStarted);
  // A joiner shares what is in flight, whatever it would have run itself.
  EXPECT_EQ(f.coalescer.Join("probe", nullptr, second.Deliver()), Joined::kShared);
  // The cap counts both kinds of collection.
  EXPECT_EQ(f.coalescer.Join("metrics", nullptr, shared_gatherer.Deliver()), Joined::kStarted);
  Outcome refused;
  // probe and metrics are both in flight, so a third target is refused even though it brings its
  // own gather.
  EXPECT_EQ(f.coalescer.Join("other", nullptr, refused.Deliver(), own), Joined::kRefused);
  gate.set_value();
  EXPECT_EQ(first.value.get_future().get(), 42);
  EXPECT_EQ(second.value.get_future().get(), 42);
  f.collector.Release();
  EXPECT_EQ(shared_gatherer.value.get_future().get(), 1);
  // own ran only for first; second took its result.
  EXPECT_EQ(own_runs, 1);
  // The collector ran once, for metrics alone.
  EXPECT_EQ(f.collector.started, 1);
}

TEST(ScrapeCoalescerTest, CollectionIsCancelledOnlyWhenTheLastWaiterLeaves) {
  Fixture f;
  auto left_first = std::make_shared<util::CancelToken>();
  auto left_second = std::make_shared<util::CancelToken>();
  Outcome first, second, after;
  f.coalescer.Join("t", left_first, first.Deliver());
  f.WaitStarted(1);
  f.coalescer.Join("t", left_second, second.Deliver());

  // Cancelling the first waiter's token is expected to deliver null to it at once, while the
  // collection continues for the second waiter.
  left_first->Cancel();
  EXPECT_EQ(first.value.get_future().get(), -1);  // told at once, without waiting
  // Poke makes the collector recheck its token; the 50 ms sleep gives it time to record a
  // cancellation if one had been passed on.
  f.collector.Poke();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.collector.cancelled, 0);  // someone still waits

  left_second->Cancel();
  EXPECT_EQ(second.value.get_future().get(), -1);
  // Polls with Poke until the collector sees its token cancelled, for up to about 10 seconds.
  for (int i = 0; i < 2000 && f.collector.cancelled == 0; ++i) {
    f.collector.Poke();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.collector.cancelled, 1);

  // A scrape arriving now does not join the abandoned collection.
  EXPECT_EQ(f.coalescer.Join("t", nullptr, after.Deliver()), Joined::kStarted);
  f.collector.Release();
  // The value is 2 because this scrape ran a new collection.
  EXPECT_EQ(after.value.get_future().get(), 2);
}

TEST(ScrapeCoalescerTest, NoThreadForTheCollectionMeansNoResultForItsScrapes) {
  GatedCollector collector;
  Gatherer gatherer;
  ASSERT_FALSE(gatherer.Register(collector));
  // The spawn function throws the system_error that std::thread throws when no thread can be
  // created. Join is still expected to report kStarted, deliver no result and leave nothing
  // running.
  ScrapeCoalescer coalescer(gatherer, 2, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Outcome outcome;
  EXPECT_EQ(coalescer.Join("t", nullptr, outcome.Deliver()), Joined::kStarted);
  EXPECT_EQ(outcome.value.get_future().get(), -1);
  EXPECT_EQ(coalescer.running(), 0u);
  // The collector never ran, because its work was never started.
  EXPECT_EQ(collector.started, 0);
}

}  // namespace
}  // namespace tarnwick::exposition
