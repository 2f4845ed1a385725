#include "collector/httpd_collector.h"

#include <fmt/format.h>

#include <cstdlib>

#include "collector/status_fetcher.h"
#include "logger/logger.h"
#include "util/output.h"

namespace tarnwick::collector {
namespace {

constexpr std::chrono::milliseconds kModuleCheckTimeout{10000};

struct Row {
  std::string_view key;
  const char* name;
  const char* help;
  std::string_view apache_key;  // how Apache itself writes the key, once normalised; or empty
};

constexpr Row kRows[] = {
    {"total_accesses", "apache_total_accesses", "Total number of requests served by Apache", {}},
    {"total_kbytes", "apache_total_kbytes", "Total kilobytes transferred by Apache", {}},
    {"cpu_load", "apache_cpu_load", "Current CPU load of Apache", "cpuload"},
    {"uptime", "apache_uptime_seconds", "Uptime of the Apache server in seconds", {}},
    {"req_per_sec", "apache_requests_per_second", "Number of requests per second", "reqpersec"},
    {"bytes_per_sec", "apache_bytes_per_second", "Number of bytes transferred per second",
     "bytespersec"},
    {"bytes_per_req", "apache_bytes_per_request", "Average number of bytes per request",
     "bytesperreq"},
    {"busy_workers", "apache_busy_workers", "Number of busy workers", "busyworkers"},
    {"idle_workers", "apache_idle_workers", "Number of idle workers", "idleworkers"},
};

HttpdCollector& defaultCollector() {
  // Lives as long as the process, like the registry that refers to it.
  static HttpdCollector* const collector =
      NewHttpdCollector(std::string(kDefaultStatusUrl)).release();
  return *collector;
}

}  // namespace

void baseMetrics::collect(exposition::SampleSink& sink, double value,
                          std::vector<std::string> label_values) const {
  util::Result<exposition::Sample> sample = exposition::NewConstMetric(
      desc, exposition::MetricType::kGauge, value, std::move(label_values));
  if (!sample.ok()) {
    // The rows are fixed at build time; a sample they cannot make is a bug, not an input.
    util::WriteStderr(fmt::format("panic: {}\n", sample.error().message()));
    std::abort();
  }
  sink.Send(std::move(*sample));
}

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  baseMetrics metric;
  metric.desc = exposition::NewDesc(std::move(name), std::move(help), labels);
  metric.labels = std::move(labels);
  return metric;
}

HttpdCollector::HttpdCollector(std::string url, CollectorEnv& env)
    : env_(env), apachectl_(env.FindProgram("apachectl")), target_{std::move(url), {}} {
  for (const Row& row : kRows) {
    metrics_.emplace(row.key, NewMetrics(row.name, row.help, {}));
    if (!row.apache_key.empty()) aliases_.emplace(row.apache_key, row.key);
  }
}

std::unique_ptr<HttpdCollector> NewHttpdCollector(std::string url) {
  return std::make_unique<HttpdCollector>(std::move(url));
}

void HttpdCollector::SetTarget(ScrapeTarget target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
}

ScrapeTarget HttpdCollector::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

util::Result<StatusValues> HttpdCollector::fetchStatusData(util::CancelToken* cancel) const {
  const ScrapeTarget target = Target();
  return env_.FetchStatusData(
      target.url, target.options, [this](std::string_view key) { return isGaugeKey(key); }, cancel);
}

bool HttpdCollector::isGaugeKey(std::string_view key) const {
  // Asked for every line of every page: the nine rows, without building a string to look up.
  for (const Row& row : kRows) {
    if (key == row.key || (!row.apache_key.empty() && key == row.apache_key)) return true;
  }
  return false;
}

void HttpdCollector::LogApachectl() const {
  if (apachectl_.path.empty()) {
    logger::LogFormatted(logger::kWarnLevel, "apachectl was not found on PATH (searched {})",
                         apachectl_.searched);
  } else {
    logger::LogFormatted(logger::kInfoLevel, "Using apachectl at {}", apachectl_.path);
  }
}

void HttpdCollector::Collect(exposition::SampleSink& sink) {
  util::CancelToken* cancel = sink.Cancellation();
  // A collection nobody waits for any more ends quietly: its failure says nothing of Apache.
  auto abandoned = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
  const ScrapeTarget target = Target();
  if (target.extended_metrics) {
    CollectExtended(*this, target.url, target.options, env_, sink);
    return;
  }
  if (target.options.module_check) {
    util::Result<bool> enabled = checkApacheStatusModule(env_, apachectl_, cancel);
    if (abandoned()) return;
    if (!ModuleCheckPassed(enabled)) return;
  }
  util::Result<StatusValues> values = fetchStatusData(cancel);
  if (abandoned()) return;
  if (!values.ok()) {
    ReportFetchError(values.error());
    return;
  }
  sendGauges(sink, *values);
}

bool ModuleCheckPassed(const util::Result<bool>& enabled) {
  if (!enabled.ok()) {
    logger::LogFormatted(logger::kErrorLevel, "Failed to check Apache status module: {}",
                         enabled.error());
    return false;
  }
  if (!*enabled) {
    logger::LogFormatted(logger::kWarnLevel, "Apache status module is not enabled");
    return false;
  }
  return true;
}

void ReportFetchError(const util::Error& error) {
  util::WriteStdout(fmt::format("Error fetching Apache status: {}\n", error.message()));
}

void HttpdCollector::sendGauges(exposition::SampleSink& sink, const StatusValues& values) const {
  // Row by row rather than over the page's values, which with the extended metrics on are
  // three times as many; the order of sending shows nowhere (families are sorted).
  for (const auto& [key, metric] : metrics_) {
    auto value = values.find(key);
    if (value == values.end()) {
      // Apache's own spelling counts only when the page lacks the row's own key, so a metric
      // is never sent twice.
      std::string_view apache_key;
      for (const Row& row : kRows) {
        if (key == row.key) apache_key = row.apache_key;
      }
      if (apache_key.empty()) continue;
      value = values.find(apache_key);
      if (value == values.end()) continue;
    }
    metric.collect(sink, value->second, {});
  }
}

util::Result<bool> checkApacheStatusModule(CollectorEnv& env, const ProgramLocation& apachectl,
                                           util::CancelToken* cancel) {
  const bool searched = !apachectl.searched.empty();
  util::Result<std::string> output =
      searched && apachectl.path.empty()
          // Looked up at start and not found: the runner's own not-found text, without a spawn.
          ? util::Result<std::string>(
                util::Error("exec: \"apachectl\": executable file not found in $PATH"))
          : env.RunProgram("apachectl", {"-M"}, kModuleCheckTimeout, cancel, apachectl.path);
  // The prefix is deliberate and fixed: log readers match it as it stands.
  if (!output.ok()) return util::Error::Wrap("执行 apachectl -M 失败: ", output.error());
  return output->find("status_module") != std::string::npos;
}

void RegisterDefaultCollectors() { Register(defaultCollector()); }

void LogApachectlLocation() { defaultCollector().LogApachectl(); }

void SetScrapeTarget(std::string url, ScrapeOptions options, bool extended_metrics) {
  defaultCollector().SetTarget(ScrapeTarget{std::move(url), std::move(options), extended_metrics});
}

}  // namespace tarnwick::collector
