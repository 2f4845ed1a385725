// The Apache collector: module check, status fetch, one gauge per known status key.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/collector_env.h"
#include "collector/registry.h"
#include "collector/scrape_options.h"
#include "collector/status_parser.h"
#include "exposition/sample.h"
#include "util/error.h"

namespace tarnwick::collector {

// The status address used when no scrape address is configured.
inline constexpr std::string_view kDefaultStatusUrl = "http://localhost/server-status?auto";

// One metric of the collector: its label names and its descriptor. The name is deliberate and
// fixed (it is the interface's own), although it stands for a single gauge.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const exposition::Desc> desc;

  // Sends one gauge with the value and label values. A sample that cannot be built is a programming
  // error and stops the process.
  void collect(exposition::SampleSink& sink, double value,
               std::vector<std::string> label_values) const;
};

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels);

// Where the collector fetches the status page, and how.
struct ScrapeTarget {
  std::string url;
  ScrapeOptions options;
  // Adds apache_up, the whole status page and the exporter's own metrics to the nine gauges.
  bool extended_metrics = false;
};

// Thread-safety: Collect may run on several threads at once; every call has its own child
// process, HTTP client and status values. The rows never change after construction; the
// target is replaced only by SetTarget, which set-up calls before serving (mu_ guards it and
// is held only to copy it).
class HttpdCollector : public Metric {
 public:
  // env: where the module check and the fetch go; the real system unless a test says otherwise.
  // apachectl is looked up once, here, on the PATH the process has now.
  explicit HttpdCollector(std::string url, CollectorEnv& env = DefaultEnv());
  HttpdCollector(const HttpdCollector&) = delete;
  HttpdCollector& operator=(const HttpdCollector&) = delete;

  // Checks the status module, fetches and parses the page, sends one gauge per known key.
  // Failures are reported (log or standard output) and end the collection without samples.
  void Collect(exposition::SampleSink& sink) override;

  void SetTarget(ScrapeTarget target);
  ScrapeTarget Target() const;

  // The status values of the page at the current target, restricted to the keys this collector
  // knows (the others would be skipped anyway; keeping them would let a page grow memory).
  util::Result<StatusValues> fetchStatusData(util::CancelToken* cancel = nullptr) const;

  // Where apachectl was found when the collector was built, and which PATH was searched.
  const ProgramLocation& Apachectl() const { return apachectl_; }
  // Logs that location at info, or at warning that apachectl was not found.
  void LogApachectl() const;

  // Sends the gauges of the nine rows found in values.
  void sendGauges(exposition::SampleSink& sink, const StatusValues& values) const;
  // Whether a normalised key is one of the nine rows or their Apache spellings.
  bool isGaugeKey(std::string_view key) const;

  // Row key → metric: the nine rows.
  const std::unordered_map<std::string, baseMetrics>& metrics() const { return metrics_; }
  // Apache's own key spellings (busyworkers, ...) → the row key they stand for.
  const std::unordered_map<std::string, std::string>& aliases() const { return aliases_; }

 private:
  std::unordered_map<std::string, baseMetrics> metrics_;
  std::unordered_map<std::string, std::string> aliases_;
  CollectorEnv& env_;
  ProgramLocation apachectl_;
  mutable std::mutex mu_;
  ScrapeTarget target_;
};

std::unique_ptr<HttpdCollector> NewHttpdCollector(std::string url);

// Runs "apachectl -M" (bounded to 10 seconds) through env and reports whether its output names
// status_module. apachectl: where it was found; when nothing was searched (the default) PATH is
// searched now. cancel, when tripped, ends the check early. Blocks: never call it on an io
// thread.
util::Result<bool> checkApacheStatusModule(CollectorEnv& env = DefaultEnv(),
                                           const ProgramLocation& apachectl = {},
                                           util::CancelToken* cancel = nullptr);

// The answer of checkApacheStatusModule, its failures reported as a collection reports them
// (the log); true when the page may be fetched.
bool ModuleCheckPassed(const util::Result<bool>& enabled);
// Reports a failed fetch as a collection does (standard output).
void ReportFetchError(const util::Error& error);

// Builds the process's Apache collector with kDefaultStatusUrl and registers it in the default
// registry. Called once by main before anything else runs; also initialises the HTTP client
// library while the process is still single-threaded.
void RegisterDefaultCollectors();

// Logs where the process's Apache collector found apachectl. Set-up calls it once the log file
// is in place.
void LogApachectlLocation();

// Points the process's Apache collector at url (already validated) with options (already
// validated), and the extended metrics on when extended_metrics. Set-up calls it once before
// serving.
void SetScrapeTarget(std::string url, ScrapeOptions options, bool extended_metrics = false);

// Collect with the extended metrics on for url with options (the module check only when
// options.module_check): apache_up, the nine gauges and every extended family of the page,
// then, when service_metrics, the exporter's own metrics (build info, the module check's and
// the fetch's times, the process's metrics). A collection the sink's cancellation abandons
// ends quietly, without samples. Failures are reported as Collect reports them. Blocks for up
// to the module check's bound plus options.timeout. Thread-safe.
void CollectExtended(const HttpdCollector& collector, const std::string& url,
                     const ScrapeOptions& options, CollectorEnv& env, exposition::SampleSink& sink,
                     bool service_metrics = true);

}  // namespace tarnwick::collector
