#include "probe/probe_service.h"

#include <algorithm>
#include <chrono>

#include "collector/extended_status.h"
#include "collector/status_page.h"
#include "collector/status_parser.h"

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
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    util::CancelToken* cancel = sink.Cancellation();
    auto abandoned = [cancel] { return cancel != nullptr && cancel->Cancelled(); };
    bool up = false;
    bool may_fetch = true;
    if (options_.module_check) {
      may_fetch = collector::ModuleCheckPassed(
          collector::checkApacheStatusModule(env_, rows_.Apachectl(), cancel));
    }
    if (abandoned()) return;
    if (may_fetch) {
      collector::StatusPage page;
      collector::StatusParser parser(
          [this](std::string_view key) {
            return rows_.isGaugeKey(key) || collector::IsExtendedKey(key);
          },
          &page);
      util::Result<collector::StatusValues> values =
          collector::FetchStatus(target_.url, options_, parser, cancel);
      if (abandoned()) return;
      if (values.ok()) {
        up = true;
        collector::SendApacheUp(sink, true);
        rows_.sendGauges(sink, *values);
        collector::SendExtendedFamilies(sink, *values, parser.scoreboard(), page);
      } else {
        collector::ReportFetchError(values.error());
      }
    }
    if (!up) collector::SendApacheUp(sink, false);
    const std::chrono::duration<double> took = Clock::now() - start;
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
  return name ? nullptr : &plain_;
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
  std::stable_partition(result.families.begin(), result.families.end(),
                        [](const auto& family) { return family.name() == kUpFamily; });
  return result;
}

}  // namespace tarnwick::probe
