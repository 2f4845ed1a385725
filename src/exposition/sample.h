// Samples, descriptors and the collector interface: what a metric source hands to the gather.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The bounded queue between collectors (senders, any thread) and the gather (the receiver).
// Thread-safe. Send blocks while the queue is full; Receive blocks while it is empty and open.
// Sending after Close drops the sample.
class SampleQueue {
 public:
  explicit SampleQueue(size_t capacity = 1000);
  // A queue without a buffer: Send hands each sample to `consume` on the sending thread (one
  // sender at a time) and never blocks. For a gather that runs its only collector itself.
  explicit SampleQueue(std::function<void(Sample&&)> consume);
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  void Send(Sample s);        // blocks while full
  bool Receive(Sample& out);  // blocks; false when closed and drained
  void Close();

  // For the gather, which waits on two queues at once: a second sending end that shares this
  // queue's buffer (with room for `capacity` samples of its own) and marks what it sends.
  // ReceiveMarked tells which end a sample came from; TryReceiveMarked never blocks.
  // Closing either end closes both. The sibling must not outlive this queue.
  std::unique_ptr<SampleQueue> MakeSibling();
  bool ReceiveMarked(Sample& out, bool& from_sibling);
  bool TryReceiveMarked(Sample& out, bool& from_sibling);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<std::pair<Sample, bool>> items;
    size_t capacity;
    size_t held[2] = {0, 0};
    bool closed = false;
    std::function<void(Sample&&)> consume;  // set: no buffer, see the constructor
  };
  SampleQueue(std::shared_ptr<Shared> shared, bool sibling);
  // Moves the oldest sample out, if any; the caller holds the mutex.
  bool takeFront(Sample& out, bool& from_sibling);

  std::shared_ptr<Shared> shared_;
  bool sibling_ = false;
};

// A metric source as the Prometheus registry sees it. Both operations may run on any thread,
// and Collect may run on several threads at once (overlapping scrapes).
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptors of every metric this collector may send; appending none makes it
  // an unchecked collector whose samples are checked only at gather time.
  virtual void Describe(std::vector<std::shared_ptr<const Desc>>& out) = 0;
  // Sends the current samples and returns when all are sent.
  virtual void Collect(SampleQueue& queue) = 0;
};

}  // namespace tarnwick::exposition
