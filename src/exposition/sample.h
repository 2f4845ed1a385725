// Samples, descriptors and the collector interface: what a metric source hands to the gather.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::exposition {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

// A metric's descriptor: name, help text and the names of its labels. A descriptor that
// failed validation carries the reason in `error` and every sample using it fails the gather.
// Immutable once made; shared between threads.
struct Desc {
  std::string name;
  std::string help;
  std::vector<std::string> variable_labels;
  util::Error error;
};

// Makes a descriptor, validating the name (non-empty, valid UTF-8) and the label names
// (non-empty, valid UTF-8, not starting with "__", no repeats). Never fails: a validation
// failure is recorded in the descriptor's `error`.
std::shared_ptr<const Desc> NewDesc(std::string name, std::string help,
                                    std::vector<std::string> variable_labels);

// One metric value: the descriptor, the type, the label values (in the order of the
// descriptor's label names) and the value. For kSummary and kHistogram, `value` is the sum of
// the observations and `count` their number; other types ignore `count`.
struct Sample {
  std::shared_ptr<const Desc> desc;
  MetricType type;
  double value;
  std::vector<std::string> label_values;
  uint64_t count = 0;
};

// Makes a sample after checking it against its descriptor: the descriptor's own error, then
// as many label values as label names, each valid UTF-8.
util::Result<Sample> NewConstMetric(std::shared_ptr<const Desc> desc, MetricType type, double value,
                                    std::vector<std::string> label_values);

// The write end through which a collector hands its samples to a gather, which checks each one
// as it comes (see Gatherer::Gather). Send may be called from any thread the
// gather runs collectors on; it never blocks for long and never fails (a sample that does not
// pass the gather's checks is recorded as an error of that gather).
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Send(Sample sample) = 0;
  // Tripped when nobody waits for this collection any more; a collector that blocks (a child
  // process, a fetch) hands it on so that the blocking call ends early. Null when the
  // collection cannot be cancelled.
  virtual util::CancelToken* Cancellation() { return nullptr; }
};

// A metric source as the gather sees it. Both operations may run on any thread,
// and Collect may run on several threads at once (overlapping scrapes).
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptors of every metric this collector may send; appending none makes it
  // an unchecked collector whose samples are checked only at gather time.
  virtual void Describe(std::vector<std::shared_ptr<const Desc>>& out) = 0;
  // Sends the current samples and returns when all are sent.
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace tarnwick::exposition
