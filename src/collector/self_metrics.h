// The exporter's own metrics: what it was built from and how long a collection's steps took.
#pragma once

#include <chrono>
#include <optional>

#include "exposition/sample.h"

namespace tarnwick::collector {

// How long the steps of one collection took; a step that did not run is missing.
struct CollectTimes {
  std::optional<std::chrono::nanoseconds> module_check;
  std::optional<std::chrono::nanoseconds> fetch;  // the fetch and the read of the page
};

// Sends tarnwick_build_info{version,revision,compiler} = 1 and
// tarnwick_collect_duration_seconds{step} for each step that ran.
void SendSelfMetrics(exposition::SampleSink& sink, const CollectTimes& times);

}  // namespace tarnwick::collector
