// Concurrent scrapes of one target share one collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "exposition/gatherer.h"
#include "util/cancel.h"

namespace tarnwick::exposition {

inline constexpr size_t kDefaultMaxCollections = 64;

// Shares one gather between the scrapes of one target that overlap it: a scrape that arrives
// while a collection of its target is in flight waits for that collection and gets its result;
// a scrape that arrives after it ended starts a new one. A collection that no scrape waits for
// any more is cancelled. Distinct collections in flight are capped: past the cap a scrape is
// refused at once, never queued, so nobody ever waits for a slot and thread and child counts
// stay bounded whatever the request rate.
//
// Waiting holds no thread: Join returns at once and the result arrives through a callback.
//
// Thread-safety: every operation may be called from any thread; mu_ guards flights_, running_
// and next_waiter_, and is never held while a callback or a gather runs. Lifetime: must outlive
// every collection it started (the service's never ends).
class ScrapeCoalescer {
 public:
  // Starts work on a thread of its own; throws std::system_error when none can be started.
  using RunOnThread = std::function<void(std::function<void()>)>;
  // Called exactly once per joined scrape, on the collection's thread or on the thread that
  // trips the scrape's token: with the gather's result, or null when the scrape has none (its
  // client left first, or no thread could be started for the collection).
  using Deliver = std::function<void(const GatherResult* result)>;

  // A collection of the caller's own, for keys that are not the gatherer's one target.
  using Gather = std::function<GatherResult(util::CancelToken* cancel)>;

  enum class Joined {
    kShared,   // a collection of the target was in flight: its result will be delivered
    kStarted,  // a new collection was started for the target
    kRefused,  // the cap was reached: nothing started, deliver will never be called
  };

  ScrapeCoalescer(Gatherer& gatherer, size_t max_collections, RunOnThread run);
  ScrapeCoalescer(const ScrapeCoalescer&) = delete;
  ScrapeCoalescer& operator=(const ScrapeCoalescer&) = delete;

  // Joins the collection of target in flight, or starts one. client_left (may be null) tripped
  // means the scrape is no longer wanted: it stops waiting (deliver gets null at once) and, if it
  // was the last one waiting, the collection is cancelled.
  // gather, when given, is what a collection started by this call runs instead of the
  // gatherer's Gather; a scrape that joins one in flight shares whatever that one runs, so a key
  // must name everything the collection depends on.
  Joined Join(const std::string& target, const std::shared_ptr<util::CancelToken>& client_left,
              Deliver deliver, Gather gather = nullptr);

  size_t max_collections() const { return max_collections_; }
  // Collections whose thread has not ended yet, cancelled ones included.
  size_t running() const;

 private:
  struct Waiter {
    uint64_t id;
    Deliver deliver;
  };
  struct Flight {
    std::string target;
    Gather gather;  // null: the gatherer's
    util::CancelToken cancel;
    std::vector<Waiter> waiters;
    bool listed = true;  // still in flights_: new scrapes of the target may join it
  };

  void collect(const std::shared_ptr<Flight>& flight);
  void leave(const std::shared_ptr<Flight>& flight, uint64_t waiter);

  Gatherer& gatherer_;
  const size_t max_collections_;
  RunOnThread run_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  size_t running_ = 0;
  uint64_t next_waiter_ = 0;
};

}  // namespace tarnwick::exposition
