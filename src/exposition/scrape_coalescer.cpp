#include "exposition/scrape_coalescer.h"

#include <algorithm>
#include <utility>

namespace tarnwick::exposition {

ScrapeCoalescer::ScrapeCoalescer(Gatherer& gatherer, size_t max_collections, RunOnThread run)
    : gatherer_(gatherer), max_collections_(max_collections), run_(std::move(run)) {}

size_t ScrapeCoalescer::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

ScrapeCoalescer::Joined ScrapeCoalescer::Join(const std::string& target,
                                              const std::shared_ptr<util::CancelToken>& client_left,
                                              Deliver deliver, Gather gather) {
  std::shared_ptr<Flight> flight;
  uint64_t waiter = 0;
  Joined joined = Joined::kShared;
  {
    std::lock_guard lock(mu_);
    if (auto found = flights_.find(target); found != flights_.end()) {
      flight = found->second;
    } else {
      if (running_ >= max_collections_) return Joined::kRefused;
      flight = std::make_shared<Flight>();
      flight->target = target;
      flight->gather = std::move(gather);
      flights_.emplace(target, flight);
      ++running_;
      joined = Joined::kStarted;
    }
    waiter = next_waiter_++;
    flight->waiters.push_back(Waiter{waiter, std::move(deliver)});
  }
  if (client_left) {
    // Runs at once when the client has already gone.
    client_left->OnCancel([this, flight, waiter] { leave(flight, waiter); });
  }
  if (joined == Joined::kStarted) {
    try {
      run_([this, flight] { collect(flight); });
    } catch (...) {
      // No thread for the collection: everyone who joined it gets no result.
      std::vector<Waiter> waiters;
      {
        std::lock_guard lock(mu_);
        if (flight->listed) flights_.erase(flight->target);
        flight->listed = false;
        waiters.swap(flight->waiters);
        --running_;
      }
      flight->cancel.Cancel();
      for (Waiter& w : waiters) w.deliver(nullptr);
    }
  }
  return joined;
}

void ScrapeCoalescer::collect(const std::shared_ptr<Flight>& flight) {
  GatherResult result =
      flight->gather ? flight->gather(&flight->cancel) : gatherer_.Gather(&flight->cancel);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    // From here a new scrape of the target starts a collection of its own: this result is
    // already older than its request.
    if (flight->listed) flights_.erase(flight->target);
    flight->listed = false;
    waiters.swap(flight->waiters);
  }
  for (Waiter& w : waiters) w.deliver(&result);
  // Counted until the deliveries are done, as they run on this thread.
  std::lock_guard lock(mu_);
  --running_;
}

void ScrapeCoalescer::leave(const std::shared_ptr<Flight>& flight, uint64_t waiter) {
  Deliver deliver;
  bool cancel = false;
  {
    std::lock_guard lock(mu_);
    auto& waiters = flight->waiters;
    auto found = std::find_if(waiters.begin(), waiters.end(),
                              [waiter](const Waiter& w) { return w.id == waiter; });
    if (found == waiters.end()) return;  // already delivered
    deliver = std::move(found->deliver);
    waiters.erase(found);
    if (waiters.empty() && flight->listed) {
      // Unlisted first, so a scrape arriving now starts afresh instead of joining a
      // collection that is being torn down.
      flights_.erase(flight->target);
      flight->listed = false;
      cancel = true;
    }
  }
  if (cancel) flight->cancel.Cancel();
  deliver(nullptr);
}

}  // namespace tarnwick::exposition
