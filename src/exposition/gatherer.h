// The Prometheus registry: holds collectors and gathers their samples into metric families.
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

// Thread-safe: Register and Gather may be called from any thread, gathers may overlap.
// The registry borrows its collectors; they must outlive it. Nothing is ever unregistered.
class PrometheusRegistry {
 public:
  PrometheusRegistry() = default;
  PrometheusRegistry(const PrometheusRegistry&) = delete;
  PrometheusRegistry& operator=(const PrometheusRegistry&) = delete;

  // A collector that describes nothing is accepted at once (checked only at gather time).
  // One that describes metrics is refused when a descriptor is invalid, when it duplicates a
  // registered descriptor, when it disagrees on help or label names with a registered
  // descriptor of the same name, or when the same set of descriptors is already registered.
  util::Error Register(Collector& collector);

  // Runs every collector on worker threads of this gather's own (never on the calling thread)
  // and checks each sample on the calling thread as it arrives. Blocks until every collector
  // has returned.
  GatherResult Gather();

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
