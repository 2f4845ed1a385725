/*
 * Emits the exporter's self metrics into a sample sink: one build-info gauge labelled with the
 * version, revision and compiler strings fixed at build time, and one duration gauge for each
 * collection step that has a time in CollectTimes.
 */
#include "collector/self_metrics.h"

#include "collector/extended_status.h"

// The build passes these in; a build outside CMake still compiles.
#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif
#ifndef TARNWICK_REVISION
#define TARNWICK_REVISION "unknown"
#endif
#ifndef TARNWICK_COMPILER
#define TARNWICK_COMPILER "unknown"
#endif

namespace tarnwick::collector {

void SendSelfMetrics(exposition::SampleSink& sink, const CollectTimes& times) {
  // Descriptors are built once, on the first call, and never freed, so later calls reuse them.
  static const auto* const build_info = new std::shared_ptr<const exposition::Desc>(
      exposition::NewDesc("tarnwick_build_info",
                          "The version, git revision and compiler tarnwick was built from; "
                          "always 1",
                          {"version", "revision", "compiler"}));
  static const auto* const duration =
      new std::shared_ptr<const exposition::Desc>(exposition::NewDesc(
          "tarnwick_collect_duration_seconds",
          "Time this scrape's collection spent in each step, in seconds", {"step"}));
  SendSample(
      sink, *build_info, exposition::MetricType::kGauge, 1,
      {ValidUtf8(TARNWICK_VERSION), ValidUtf8(TARNWICK_REVISION), ValidUtf8(TARNWICK_COMPILER)});
  // Converts to fractional seconds, e.g. 1,500,000 ns gives 0.0015.
  const auto seconds = [](std::chrono::nanoseconds elapsed) {
    return std::chrono::duration<double>(elapsed).count();
  };
  if (times.module_check) {
    SendSample(sink, *duration, exposition::MetricType::kGauge, seconds(*times.module_check),
               {"module_check"});
  }
  if (times.fetch) {
    SendSample(sink, *duration, exposition::MetricType::kGauge, seconds(*times.fetch), {"fetch"});
  }
}

}  // namespace tarnwick::collector
