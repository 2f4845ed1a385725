#include "exposition/gatherer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "exposition/names.h"
#include "util/quote.h"

namespace tarnwick::exposition {
namespace client = io::prometheus::client;
namespace {

constexpr char kSeparator = '\xff';  // cannot occur in valid UTF-8, so keys never run together

std::string describe(const Desc& desc) {
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     util::Quote(desc.name), util::Quote(desc.help),
                     fmt::join(desc.variable_labels, ","));
}

// Help and label names: what every descriptor of one name must agree on.
std::string dimensions(const Desc& desc) {
  std::vector<std::string> labels = desc.variable_labels;
  std::sort(labels.begin(), labels.end());
  std::string key = desc.help;
  for (const auto& label : labels) {
    key += kSeparator;
    key += label;
  }
  return key;
}

std::string_view typeName(client::MetricType type) {
  switch (type) {
    case client::COUNTER:
      return "Counter";
    case client::GAUGE:
      return "Gauge";
    case client::SUMMARY:
      return "Summary";
    case client::UNTYPED:
      return "Untyped";
    case client::HISTOGRAM:
    case client::GAUGE_HISTOGRAM:
      return "Histogram";
  }
  return "Untyped";
}

bool holdsType(const client::Metric& metric, client::MetricType type) {
  switch (type) {
    case client::COUNTER:
      return metric.has_counter();
    case client::GAUGE:
      return metric.has_gauge();
    case client::SUMMARY:
      return metric.has_summary();
    case client::UNTYPED:
      return metric.has_untyped();
    case client::HISTOGRAM:
    case client::GAUGE_HISTOGRAM:
      return metric.has_histogram();
  }
  return false;
}

// Writes the sample into the data model: labels sorted by name, the value by type.
util::Error writeMetric(const Sample& sample, client::Metric& metric, client::MetricType& type) {
  const Desc& desc = *sample.desc;
  if (sample.label_values.size() != desc.variable_labels.size()) {
    return util::Error(fmt::format(
        "error collecting metric {}: inconsistent label cardinality: expected {} label values "
        "but got {}",
        describe(desc), desc.variable_labels.size(), sample.label_values.size()));
  }
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (size_t i = 0; i < desc.variable_labels.size(); ++i) {
    pairs.emplace_back(desc.variable_labels[i], sample.label_values[i]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : pairs) {
    client::LabelPair* pair = metric.add_label();
    pair->set_name(std::string(name));
    pair->set_value(std::string(value));
  }
  switch (sample.type) {
    case MetricType::kCounter:
      type = client::COUNTER;
      metric.mutable_counter()->set_value(sample.value);
      return {};
    case MetricType::kGauge:
      type = client::GAUGE;
      metric.mutable_gauge()->set_value(sample.value);
      return {};
    case MetricType::kUntyped:
      type = client::UNTYPED;
      metric.mutable_untyped()->set_value(sample.value);
      return {};
    case MetricType::kSummary:
      type = client::SUMMARY;
      metric.mutable_summary()->set_sample_count(sample.count);
      metric.mutable_summary()->set_sample_sum(sample.value);
      return {};
    case MetricType::kHistogram:
      type = client::HISTOGRAM;
      metric.mutable_histogram()->set_sample_count(sample.count);
      metric.mutable_histogram()->set_sample_sum(sample.value);
      return {};
  }
  return util::Error(fmt::format("error collecting metric {}: unknown metric type {}",
                                 describe(desc), static_cast<int>(sample.type)));
}

// The state of one gather: the families and errors so far. Not thread-safe: the sinks below
// serialise the checks of one gather.
class Gathering {
  struct FamilyState {
    client::MetricFamily proto;
    std::shared_ptr<const Desc> desc;  // owns the name the entry's key views
    bool has_unlabelled = false;       // a sample without labels was accepted
  };

 public:
  explicit Gathering(const std::set<std::string>* registered_descs)
      : registered_descs_(registered_descs) {}

  void Process(const Sample& sample, bool from_checked) {
    if (util::Error error = check(sample, from_checked)) errors_.push_back(std::move(error));
  }

  GatherResult Finish() {
    GatherResult result;
    result.families.reserve(families_.size());
    for (auto& [name, state] : families_) {  // std::map: byte order of the names
      client::MetricFamily& family = state.proto;
      if (family.metric_size() == 0) continue;
      auto* metrics = family.mutable_metric();
      if (metrics->size() > 1) {
        std::stable_sort(metrics->begin(), metrics->end(), lessByLabelValues);
      }
      result.families.push_back(std::move(family));
    }
    if (errors_.size() == 1) {
      result.error = errors_.front();
    } else if (!errors_.empty()) {
      std::string text = fmt::format("{} error(s) occurred:", errors_.size());
      for (const auto& error : errors_) {
        text += "\n* ";
        text += error.message();
      }
      result.error = util::Error(std::move(text));
    }
    return result;
  }

 private:
  static bool lessByLabelValues(const client::Metric& a, const client::Metric& b) {
    if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
    for (int i = 0; i < a.label_size(); ++i) {
      if (a.label(i).value() != b.label(i).value()) return a.label(i).value() < b.label(i).value();
    }
    return false;
  }

  util::Error check(const Sample& sample, bool from_checked) {
    if (!sample.desc) return util::Error("collected metric has no descriptor");
    const Desc& desc = *sample.desc;
    if (desc.error) return desc.error;

    // Made on the heap so that the family can adopt it instead of copying.
    auto owned = std::make_unique<client::Metric>();
    client::Metric& metric = *owned;
    client::MetricType type = client::UNTYPED;
    if (util::Error error = writeMetric(sample, metric, type)) return error;

    auto found = families_.find(desc.name);
    if (found != families_.end()) {
      const client::MetricFamily& family = found->second.proto;
      if (family.help() != desc.help) {
        return util::Error(fmt::format("collected metric {} {} has help {} but should have {}",
                                       desc.name, metric.ShortDebugString(), util::Quote(desc.help),
                                       util::Quote(family.help())));
      }
      if (!holdsType(metric, family.type())) {
        return util::Error(fmt::format("collected metric {} {} should be a {}", desc.name,
                                       metric.ShortDebugString(), typeName(family.type())));
      }
    } else {
      if (util::Error error = checkSuffixCollisions(desc.name, type)) return error;
      client::MetricFamily family;
      family.set_name(desc.name);
      family.set_help(desc.help);
      family.set_type(type);
      // The key views the descriptor's name, which the entry keeps alive.
      found = families_.emplace(desc.name, FamilyState{std::move(family), sample.desc}).first;
    }

    if (util::Error error = checkConsistency(desc.name, metric, type, found->second)) {
      return error;
    }

    if (from_checked && registered_descs_->count(desc.name) == 0) {
      return util::Error(fmt::format("collected metric {} {} with unregistered descriptor {}",
                                     desc.name, metric.ShortDebugString(), describe(desc)));
    }
    found->second.proto.mutable_metric()->AddAllocated(owned.release());
    return {};
  }

  // A summary or histogram owns the names of its derived series (_count, _sum, _bucket).
  util::Error checkSuffixCollisions(const std::string& name, client::MetricType type) const {
    std::string_view stem;
    for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
      if (std::string_view(name).ends_with(suffix)) {
        stem = std::string_view(name).substr(0, name.size() - suffix.size());
        break;
      }
    }
    if (!stem.empty()) {
      auto existing = families_.find(stem);
      if (existing != families_.end()) {
        if (existing->second.proto.type() == client::SUMMARY && !name.ends_with("_bucket")) {
          return util::Error(fmt::format(
              "collected metric named {} collides with previously collected summary named {}",
              util::Quote(name), util::Quote(stem)));
        }
        if (existing->second.proto.type() == client::HISTOGRAM) {
          return util::Error(fmt::format(
              "collected metric named {} collides with previously collected histogram named {}",
              util::Quote(name), util::Quote(stem)));
        }
      }
    }
    std::vector<std::string_view> derived;
    if (type == client::SUMMARY || type == client::HISTOGRAM) derived = {"_count", "_sum"};
    if (type == client::HISTOGRAM) derived.push_back("_bucket");
    for (std::string_view suffix : derived) {
      std::string other = name + std::string(suffix);
      if (families_.count(other) != 0) {
        return util::Error(fmt::format(
            "collected histogram or summary named {} collides with previously collected metric "
            "named {}",
            util::Quote(name), util::Quote(other)));
      }
    }
    return {};
  }

  util::Error checkConsistency(const std::string& name, const client::Metric& metric,
                               client::MetricType type, FamilyState& family) {
    // The one-line rendering is only needed for an error text; building it for every sample
    // would cost more than the rest of the check.
    auto shown = [&metric] { return metric.ShortDebugString(); };
    auto collected_before = [&] {
      return util::Error(fmt::format(
          "collected metric {} {{ {}}} was collected before with the same name and label values",
          util::Quote(name), shown()));
    };
    if (metric.label_size() == 0) {
      // Most samples have no labels: a flag per family spares building and storing a key.
      if (family.has_unlabelled) return collected_before();
      family.has_unlabelled = true;
      return {};
    }
    std::string key = name;
    key += kSeparator;
    const std::string* previous = nullptr;
    for (const client::LabelPair& pair : metric.label()) {
      if (previous != nullptr && *previous == pair.name()) {
        return util::Error(
            fmt::format("collected metric {} {{ {}}} has two or more labels with the same name: {}",
                        util::Quote(name), shown(), pair.name()));
      }
      if (!IsValidLabelName(pair.name())) {
        return util::Error(
            fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                        util::Quote(name), shown(), pair.name()));
      }
      if (type == client::SUMMARY && pair.name() == "quantile") {
        return util::Error(
            fmt::format("collected metric {} {{ {}}} must not have an explicit \"quantile\" label",
                        util::Quote(name), shown()));
      }
      if (!IsValidUtf8(pair.value())) {
        return util::Error(fmt::format(
            "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
            util::Quote(name), shown(), util::Quote(pair.name()), util::Quote(pair.value())));
      }
      previous = &pair.name();
      key += pair.name();
      key += kSeparator;
      key += pair.value();
      key += kSeparator;
    }
    if (!seen_.insert(std::move(key)).second) return collected_before();
    return {};
  }

  const std::set<std::string>* registered_descs_;
  std::map<std::string_view, FamilyState> families_;
  std::set<std::string> seen_;  // name and label pairs of every accepted labelled sample
  std::vector<util::Error> errors_;
};

// The write end a collector of this gather sends into: each sample is checked on the sending
// thread as it arrives, one sample at a time across the gather's threads. So nothing queues,
// and a collector never waits for room.
class CheckingSink : public SampleSink {
 public:
  CheckingSink(Gathering& gathering, std::mutex& mu, bool described, util::CancelToken* cancel)
      : gathering_(gathering), mu_(mu), described_(described), cancel_(cancel) {}
  void Send(Sample sample) override {
    std::lock_guard lock(mu_);
    gathering_.Process(sample, described_);
  }
  util::CancelToken* Cancellation() override { return cancel_; }

 private:
  Gathering& gathering_;
  std::mutex& mu_;
  bool described_;
  util::CancelToken* cancel_;
};

}  // namespace

util::Error Gatherer::Register(Collector& collector) {
  std::vector<std::shared_ptr<const Desc>> descs;
  collector.Describe(descs);

  std::lock_guard lock(mu_);
  std::set<std::string> new_ids;
  std::map<std::string, std::string> new_dims;
  util::Error duplicate;
  for (const auto& desc : descs) {
    if (!desc) return util::Error("collector described a missing descriptor");
    if (desc->error) {
      return util::Error::Wrap(fmt::format("descriptor {} is invalid: ", describe(*desc)),
                               desc->error);
    }
    if (desc_ids_->count(desc->name) != 0) {
      duplicate = util::Error(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          describe(*desc)));
    }
    new_ids.insert(desc->name);
    std::string dims = dimensions(*desc);
    if (auto known = dims_by_name_.find(desc->name); known != dims_by_name_.end()) {
      if (known->second != dims) {
        return util::Error(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            describe(*desc)));
      }
    } else if (auto seen = new_dims.find(desc->name); seen != new_dims.end()) {
      if (seen->second != dims) {
        return util::Error(
            "descriptors reported by collector have inconsistent label names or help strings for "
            "the same fully-qualified metric name");
      }
    } else {
      new_dims.emplace(desc->name, std::move(dims));
    }
  }
  if (new_ids.empty()) {
    unchecked_.push_back(&collector);
    return {};
  }
  std::string collector_id;
  for (const auto& id : new_ids) {
    collector_id += id;
    collector_id += kSeparator;
  }
  if (collector_ids_.count(collector_id) != 0) {
    return util::Error("duplicate metrics collector registration attempted");
  }
  if (duplicate) return duplicate;
  collector_ids_.insert(std::move(collector_id));
  auto ids = std::make_shared<std::set<std::string>>(*desc_ids_);
  ids->insert(new_ids.begin(), new_ids.end());
  desc_ids_ = std::move(ids);
  dims_by_name_.merge(new_dims);
  checked_.push_back(&collector);
  return {};
}

GatherResult Gatherer::Gather(util::CancelToken* cancel) {
  std::vector<std::pair<Collector*, bool>> work;  // collector, described its metrics
  std::shared_ptr<const std::set<std::string>> registered;
  {
    std::lock_guard lock(mu_);
    for (Collector* c : checked_) work.emplace_back(c, true);
    for (Collector* c : unchecked_) work.emplace_back(c, false);
    registered = desc_ids_;
  }
  if (work.empty()) return {};

  Gathering gathering(registered.get());
  std::mutex gathering_mu;
  std::atomic<size_t> next{0};
  std::mutex helpers_mu;  // guards helpers
  std::vector<std::thread> helpers;

  // Claims collectors until none is left. Before running a claimed one it hands the rest to a
  // new thread, so a slow collector never holds up the next; with one collector, as the service
  // has, no thread is started at all (a thread start costs more than the whole gather).
  std::function<void()> work_through = [&] {
    for (size_t i = next++; i < work.size(); i = next++) {
      {
        std::lock_guard lock(helpers_mu);
        if (next.load() < work.size() && helpers.size() + 1 < work.size()) {
          helpers.emplace_back(work_through);
        }
      }
      auto [collector, described] = work[i];
      CheckingSink sink(gathering, gathering_mu, described, cancel);
      collector->Collect(sink);
    }
  };
  work_through();
  // Every claim is made once the calling thread gets here, so no helper starts another after
  // the last join; the loop still picks up one started while it joins.
  for (size_t joined = 0;; ++joined) {
    std::thread helper;
    {
      std::lock_guard lock(helpers_mu);
      if (joined == helpers.size()) break;
      helper = std::move(helpers[joined]);
    }
    helper.join();
  }
  return gathering.Finish();
}

}  // namespace tarnwick::exposition
