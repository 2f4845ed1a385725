// The collection with the extended metrics on.
#include <chrono>

#include "collector/extended_status.h"
#include "collector/httpd_collector.h"
#include "collector/process_metrics.h"
#include "collector/self_metrics.h"

namespace tarnwick::collector {

// Runs the optional module check, then one fetch whose parsed page feeds the gauges and extended
// families, and unless the collection is cancelled sends one apache up sample; self and process
// metrics follow only when service_metrics is set.
void CollectExtended(const HttpdCollector& collector, const std::string& url,
                     const ScrapeOptions& options, CollectorEnv& env, exposition::SampleSink& sink,
                     bool service_metrics) {
  using Clock = std::chrono::steady_clock;
  CollectTimes times;
  bool up = false;
  util::CancelToken* cancel = sink.Cancellation();
  // Nobody waits for an abandoned collection: its failure says nothing of Apache.
  auto abandoned = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
  bool may_fetch = true;
  if (options.module_check) {
    const Clock::time_point check_start = Clock::now();
    util::Result<bool> enabled = checkApacheStatusModule(env, collector.Apachectl(), cancel);
    times.module_check = Clock::now() - check_start;
    // Cancelled during the check: nothing at all is sent, not even up or the self metrics.
    if (abandoned()) return;
    // A check that does not pass skips the fetch and leaves up at false.
    may_fetch = ModuleCheckPassed(enabled);
  }
  if (may_fetch) {
    StatusPage page;
    // Only the keys some family reads are kept, so a page cannot grow the table.
    StatusParser parser(
        [&collector](std::string_view key) {
          return collector.isGaugeKey(key) || IsExtendedKey(key);
        },
        &page);
    const Clock::time_point fetch_start = Clock::now();
    // Timed apart from the check, so the self metrics report each phase on its own.
    util::Result<StatusValues> values = env.FetchStatusPage(url, options, parser, cancel);
    times.fetch = Clock::now() - fetch_start;
    if (abandoned()) return;
    if (values.ok()) {
      up = true;
      SendApacheUp(sink, true);
      collector.sendGauges(sink, *values);
      SendExtendedFamilies(sink, *values, parser.scoreboard(), page);
    } else {
      ReportFetchError(values.error());
    }
  }
  // Reached after a failed or skipped fetch, so up is sent exactly once.
  if (!up) SendApacheUp(sink, false);
  if (!service_metrics) return;
  SendSelfMetrics(sink, times);
  SendProcessMetrics(sink, ReadProcessStats());
}

}  // namespace tarnwick::collector
