#include "probe/probe_service.h"

#include <algorithm>
#include <chrono>

#include "collector/extended_status.h"

namespace tarnwick::probe {
namespace {

constexpr std::string_view kUpFamily = "apache_up";

const std::shared_ptr<const exposition::Desc>& probeDurationDesc() {
  static const auto* desc = new std::shared_ptr<const exposition::Desc>(exposition::NewDesc(
      "tarnwick_probe_duration_seconds",
      "How long the probe of the target took (module check and fetch), in seconds", {}));
  return *desc;
}

// A collector over one target, so that the probe's samples pass the same checks as the
// metrics path's.
class TargetCollection : public exposition::Collector {
 public:
  TargetCollection(const ProbeTarget& target, const collector::ScrapeOptions& options,
                   collector::CollectorEnv& env, const collector::HttpdCollector& rows)
      : target_(target), options_(options), env_(env), rows_(rows) {}

  void Describe(std::vector<std::shared_ptr<const exposition::Desc>>&) override {}

  void Collect(exposition::SampleSink& sink) override {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The metrics path's own collection, without the service's metrics: those describe this
    // process, not the target.
    collector::CollectExtended(rows_, target_.url, options_, env_, sink, false);
    if (sink.Cancellation() != nullptr && sink.Cancellation()->Cancelled()) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    collector::SendSample(sink, probeDurationDesc(), exposition::MetricType::kGauge, took.count(),
                          {});
  }

 private:
  const ProbeTarget& target_;
  const collector::ScrapeOptions& options_;
  collector::CollectorEnv& env_;
  const collector::HttpdCollector& rows_;
};

}  // namespace

collector::RedirectCheck RedirectCheckFor(std::shared_ptr<const AllowList> allowed) {
  return [allowed](const std::string& url) -> util::Error {
    util::Result<ProbeTarget> target = ParseProbeTarget(url);
    if (!target.ok()) return target.error();
    if (!allowed->Allows(*target)) {
      return util::Error(HostPort(*target) + " is not in probe.allowed_targets");
    }
    return {};
  };
}

ProbeService::ProbeService(ProbeConfig config, collector::CollectorEnv& env)
    : allowed_(std::make_shared<const AllowList>(std::move(config.allowed))),
      modules_(std::move(config.modules)),
      plain_(ProbeModuleDefaults()),
      env_(env),
      rows_(std::make_unique<collector::HttpdCollector>(std::string(collector::kDefaultStatusUrl),
                                                        env)) {
  const collector::RedirectCheck check = RedirectCheckFor(allowed_);
  plain_.redirect_check = check;
  for (auto& [name, options] : modules_) options.redirect_check = check;
}

const collector::ScrapeOptions* ProbeService::Module(const std::optional<std::string>& name) const {
  auto found = modules_.find(name.value_or("default"));
  if (found != modules_.end()) return &found->second;
  // "default" names the plain defaults when the block defines no such module, so a job that
  // always sends module=default works with any configuration.
  return !name || *name == "default" ? &plain_ : nullptr;
}

exposition::GatherResult ProbeService::Collect(const ProbeTarget& target,
                                               const collector::ScrapeOptions& options,
                                               util::CancelToken* cancel) const {
  TargetCollection collection(target, options, env_, *rows_);
  exposition::Gatherer gatherer;
  exposition::GatherResult result;
  if (util::Error error = gatherer.Register(collection)) {
    result.error = error;
    return result;
  }
  result = gatherer.Gather(cancel);
  // The answer's first family says whether the target could be read at all.
  result.families.MoveToFront(kUpFamily);
  return result;
}

}  // namespace tarnwick::probe
