// The gather: runs the registered collectors, checks their samples and groups them into sorted
// metric families.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "exposition/metrics.pb.h"
#include "exposition/sample.h"
#include "util/error.h"

namespace tarnwick::exposition {

struct GatherResult {
  // Sorted by name (byte order); the metrics of a family sorted by label values.
  std::vector<io::prometheus::client::MetricFamily> families;
  // None, one check failure, or "N error(s) occurred:" with one "\n* <error>" per failure.
  // Families that passed are returned even when there is an error.
  util::Error error;
};

// What the service's Prometheus registry is: the collectors it gathers, and the gather.
//
// Thread-safe: Register and Gather may be called from any thread, gathers may overlap (each has
// its own state; mu_ is held only to register and to snapshot the collectors). The gatherer
// borrows its collectors; they must outlive it. Nothing is ever unregistered.
class Gatherer {
 public:
  Gatherer() = default;
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // A collector that describes nothing is accepted at once (checked only at gather time).
  // One that describes metrics is refused when a descriptor is invalid, when it duplicates a
  // registered descriptor, when it disagrees on help or label names with a registered
  // descriptor of the same name, or when the same set of descriptors is already registered.
  util::Error Register(Collector& collector);

  // Runs every collector of a snapshot and checks each sample as it is sent, in the checks'
  // fixed order. The first collector runs on the calling thread, each further one on a thread
  // of this gather's own, so a slow collector never holds up the next. Blocks until every
  // collector has returned; the result never shows the order in which samples were sent.
  // cancel, when given, is handed to the collectors (SampleSink::Cancellation); a gather whose
  // token trips still returns, with whatever was sent before the collectors gave up.
  GatherResult Gather(util::CancelToken* cancel = nullptr);

 private:
  std::mutex mu_;  // guards everything below
  std::vector<Collector*> unchecked_;
  std::vector<Collector*> checked_;
  std::set<std::string> collector_ids_;  // sorted descriptor names of each checked collector
  // Names of registered descriptors. Replaced, never changed in place, so a gather holds a
  // snapshot without copying the names.
  std::shared_ptr<const std::set<std::string>> desc_ids_ =
      std::make_shared<const std::set<std::string>>();
  std::map<std::string, std::string> dims_by_name_;  // name -> help and sorted label names
};

}  // namespace tarnwick::exposition
