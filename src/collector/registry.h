// The service's own list of metric sources, and the one process-wide default list.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "exposition/gatherer.h"
#include "exposition/sample.h"
#include "util/error.h"

namespace tarnwick::collector {

// A metric source. Collect sends zero or more samples into the sink and returns once it has
// sent all of them; it handles and reports its own failures. It may be called from several
// gather threads at the same time, so implementations must allow overlapping calls.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(exposition::SampleSink& sink) = 0;
};

// An ordered list of metric sources that presents itself to the gather as one collector which
// describes nothing, so its samples are only checked when gathered.
//
// Thread-safety: every operation may be called from any thread. mu_ guards metrics_: the write
// lock is held only to append, the read lock only to copy the list; no lock is held while
// collectors run. Ownership: the registry borrows its collectors, which must outlive it
// (in this program both live until the process ends).
class Registry : public exposition::Collector {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends the collector; no duplicate check, so one registered twice is called twice.
  void Register(Metric& metric);
  // A snapshot in registration order; later registrations do not show in it.
  std::vector<Metric*> GetMetrics() const;

  // Sends nothing: the samples are not known before a scrape.
  void Describe(std::vector<std::shared_ptr<const exposition::Desc>>& out) override;
  // Calls every collector of a snapshot in turn on the calling thread, with the same sink.
  void Collect(exposition::SampleSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Metric*> metrics_;
};

// A new, empty registry.
std::unique_ptr<Registry> NewRegistry();

// The process-wide registry: created on first use, never destroyed.
Registry& DefaultRegistry();

// Registers the collector in the default registry.
void Register(Metric& metric);

// Registers the default registry as one collector into the service's Prometheus registry
// (promReg). As the default registry describes nothing this cannot fail; an error returned
// anyway is a programming error, and the caller stops the process with its text.
util::Error RegisterPrometheus(exposition::Gatherer& promReg);

}  // namespace tarnwick::collector
