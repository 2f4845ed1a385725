/*
 * Keeps a list of metric sources behind a shared mutex and presents it as one collector;
 * DefaultRegistry backs the free Register and RegisterPrometheus.
 */
#include "collector/registry.h"

#include <mutex>

namespace tarnwick::collector {

void Registry::Register(Metric& metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(&metric);
}

std::vector<Metric*> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<std::shared_ptr<const exposition::Desc>>&) {}

void Registry::Collect(exposition::SampleSink& sink) {
  // Iterates a copy with no lock held, so a Register during the loop neither invalidates it nor
  // blocks; the new source runs from the next gather.
  for (Metric* metric : GetMetrics()) metric->Collect(sink);
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& DefaultRegistry() {
  // Never destroyed: gathers still running at exit may use it.
  static Registry* const registry = NewRegistry().release();
  return *registry;
}

void Register(Metric& metric) { DefaultRegistry().Register(metric); }

util::Error RegisterPrometheus(exposition::Gatherer& promReg) {
  return promReg.Register(DefaultRegistry());
}

}  // namespace tarnwick::collector
