// What a probe does once its request is judged: the collection of one target's metrics.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "collector/collector_env.h"
#include "collector/httpd_collector.h"
#include "collector/scrape_options.h"
#include "exposition/gatherer.h"
#include "probe/allow_list.h"
#include "probe/probe_config.h"
#include "probe/probe_target.h"
#include "util/cancel.h"

namespace tarnwick::probe {

// Built once at set-up from the probe block, then only read: every operation may be called
// from any number of threads. Lives as long as the process (scrape threads use it while it
// exits), like the other set-up records.
class ProbeService {
 public:
  explicit ProbeService(ProbeConfig config, collector::CollectorEnv& env = collector::DefaultEnv());
  ProbeService(const ProbeService&) = delete;
  ProbeService& operator=(const ProbeService&) = delete;

  // The options of the named module; without a name (or with "default") the module "default"
  // when the block defines one, else the module defaults. Null for an unknown name. Every module
  // refuses redirects to hosts the allow-list does not admit.
  const collector::ScrapeOptions* Module(const std::optional<std::string>& name) const;
  const AllowList& Allowed() const { return *allowed_; }

  // One target's collection: apache_up (first), the nine gauges and every extended family of
  // its page, and tarnwick_probe_duration_seconds; nothing of the service itself. The module
  // check runs only when options say so. A failure is reported as the metrics path reports
  // it and gives apache_up 0. Blocks for up to options.timeout (plus the module check): never
  // on an io thread. cancel tripped ends it early.
  exposition::GatherResult Collect(const ProbeTarget& target,
                                   const collector::ScrapeOptions& options,
                                   util::CancelToken* cancel) const;

 private:
  std::shared_ptr<const AllowList> allowed_;
  std::map<std::string, collector::ScrapeOptions> modules_;
  collector::ScrapeOptions plain_;
  collector::CollectorEnv& env_;
  // Its rows name the nine gauges, and it knows where apachectl is.
  std::unique_ptr<collector::HttpdCollector> rows_;
};

// Refuses a redirect whose address is not an http(s) target the list allows.
collector::RedirectCheck RedirectCheckFor(std::shared_ptr<const AllowList> allowed);

}  // namespace tarnwick::probe
