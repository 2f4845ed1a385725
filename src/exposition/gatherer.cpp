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

bool toClientType(MetricType type, client::MetricType& out) {
  switch (type) {
    case MetricType::kCounter:
      out = client::COUNTER;
      return true;
    case MetricType::kGauge:
      out = client::GAUGE;
      return true;
    case MetricType::kUntyped:
      out = client::UNTYPED;
      return true;
    case MetricType::kSummary:
      out = client::SUMMARY;
      return true;
    case MetricType::kHistogram:
      out = client::HISTOGRAM;
      return true;
  }
  return false;
}

void setValue(const Sample& sample, client::Metric& metric) {
  switch (sample.type) {
    case MetricType::kCounter:
      metric.mutable_counter()->set_value(sample.value);
      return;
    case MetricType::kGauge:
      metric.mutable_gauge()->set_value(sample.value);
      return;
    case MetricType::kUntyped:
      metric.mutable_untyped()->set_value(sample.value);
      return;
    case MetricType::kSummary:
      metric.mutable_summary()->set_sample_count(sample.count);
      metric.mutable_summary()->set_sample_sum(sample.value);
      return;
    case MetricType::kHistogram:
      metric.mutable_histogram()->set_sample_count(sample.count);
      metric.mutable_histogram()->set_sample_sum(sample.value);
      return;
  }
}

// The order in which a family's metrics are written: fewer labels first, then label values
// (labels taken in name order).
bool lessByLabelValues(const client::Metric& a, const client::Metric& b) {
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  for (int i = 0; i < a.label_size(); ++i) {
    if (a.label(i).value() != b.label(i).value()) return a.label(i).value() < b.label(i).value();
  }
  return false;
}

bool sameLabelValues(const client::Metric& a, const client::Metric& b) {
  if (a.label_size() != b.label_size()) return false;
  for (int i = 0; i < a.label_size(); ++i) {
    if (a.label(i).value() != b.label(i).value()) return false;
  }
  return true;
}

bool sameLabelNames(const client::Metric& a, const client::Metric& b) {
  for (int i = 0; i < a.label_size(); ++i) {
    if (a.label(i).name() != b.label(i).name()) return false;
  }
  return true;
}

// The state of one gather: the families and errors so far. Not thread-safe: the sinks below
// serialise the checks of one gather.
//
// Everything a sample's checks depend on besides its label values (the descriptor's label
// names, its family, whether its name is registered) is worked out once per descriptor or
// family, not per sample, and the metrics are made on the result's arena. The one check that
// needs every sample of a family, two samples with the same name and labels, is made by Finish,
// which sorts each family anyway; its errors take the place in the list that the repeated
// sample's arrival gives them.
class Gathering {
  struct FamilyState {
    client::MetricFamily* proto;       // on the arena; Finish adds the metrics
    std::shared_ptr<const Desc> desc;  // owns the name the entry's key views
    bool has_unlabelled = false;       // a sample without labels was accepted
    int registered = -1;               // the name is a registered descriptor's: -1 not asked yet
    size_t rank = 0;                   // place in name order, set by Finish
  };

  // A sample that passed the checks made on arrival.
  struct Entry {
    FamilyState* family;
    client::Metric* metric;  // on the arena
    size_t arrival;
    // The sample's error unless it turns out to repeat an earlier one (which is reported
    // instead, as the checks made on arrival did): its descriptor is not registered.
    util::Error unregistered;
  };

  // How a descriptor's labels are laid out in a metric, for one sample type.
  struct Layout {
    std::shared_ptr<const Desc> desc;
    client::MetricType type = client::UNTYPED;
    std::vector<uint32_t> order;  // label indexes, sorted by label name (stable)
    bool names_valid = false;     // no repeated, invalid or forbidden label name
  };

 public:
  explicit Gathering(const std::set<std::string>* registered_descs)
      : registered_descs_(registered_descs) {
    google::protobuf::ArenaOptions options;
    // One block holds the nine gauges; the extended families need two or three.
    options.start_block_size = 4096;
    options.max_block_size = 65536;
    arena_ = std::make_unique<google::protobuf::Arena>(options);
    entries_.reserve(64);
  }

  void Process(const Sample& sample, bool from_checked) {
    if (util::Error error = check(sample, from_checked)) {
      errors_.emplace_back(arrivals_, std::move(error));
    }
    ++arrivals_;
  }

  GatherResult Finish() {
    size_t rank = 0;
    for (auto& [name, state] : families_) state.rank = rank++;  // std::map: byte order
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (a.family != b.family) return a.family->rank < b.family->rank;
      return lessByLabelValues(*a.metric, *b.metric);
    });
    const size_t errors_on_arrival = errors_.size();
    std::vector<const client::MetricFamily*> families;
    families.reserve(families_.size());
    std::vector<client::Metric*> accepted;
    for (size_t group = 0; group < entries_.size();) {
      // A run of one family's entries with the same label values: only label names can still
      // tell them apart, and an entry whose names match an earlier one's is a repeat.
      size_t end = group + 1;
      while (end < entries_.size() && entries_[end].family == entries_[group].family &&
             sameLabelValues(*entries_[end].metric, *entries_[group].metric)) {
        ++end;
      }
      for (size_t i = group; i < end; ++i) {
        Entry& entry = entries_[i];
        bool repeated = false;
        for (size_t earlier = group; earlier < i && !repeated; ++earlier) {
          repeated = sameLabelNames(*entries_[earlier].metric, *entry.metric);
        }
        if (repeated) {
          errors_.emplace_back(entry.arrival,
                               collectedBefore(entry.family->desc->name, *entry.metric));
        } else if (entry.unregistered) {
          errors_.emplace_back(entry.arrival, std::move(entry.unregistered));
        } else {
          accepted.push_back(entry.metric);
        }
      }
      const bool family_ends =
          end == entries_.size() || entries_[end].family != entries_[group].family;
      if (family_ends && !accepted.empty()) {
        client::MetricFamily* family = entries_[group].family->proto;
        auto* metrics = family->mutable_metric();
        metrics->Reserve(static_cast<int>(accepted.size()));
        for (client::Metric* metric : accepted) metrics->UnsafeArenaAddAllocated(metric);
        accepted.clear();
        families.push_back(family);
      }
      group = end;
    }

    GatherResult result;
    result.families = Families(std::move(arena_), std::move(families));
    if (errors_.size() > errors_on_arrival) {
      std::stable_sort(errors_.begin(), errors_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (errors_.size() == 1) {
      result.error = errors_.front().second;
    } else if (!errors_.empty()) {
      std::string text = fmt::format("{} error(s) occurred:", errors_.size());
      for (const auto& [arrival, error] : errors_) {
        text += "\n* ";
        text += error.message();
      }
      result.error = util::Error(std::move(text));
    }
    return result;
  }

 private:
  static util::Error collectedBefore(const std::string& name, const client::Metric& metric) {
    return util::Error(fmt::format(
        "collected metric {} {{ {}}} was collected before with the same name and label values",
        util::Quote(name), metric.ShortDebugString()));
  }

  const Layout& layoutFor(const std::shared_ptr<const Desc>& desc, client::MetricType type) {
    if (layout_.desc == desc && layout_.type == type) return layout_;
    const std::vector<std::string>& names = desc->variable_labels;
    layout_.desc = desc;
    layout_.type = type;
    layout_.order.resize(names.size());
    for (uint32_t i = 0; i < layout_.order.size(); ++i) layout_.order[i] = i;
    std::stable_sort(layout_.order.begin(), layout_.order.end(),
                     [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    layout_.names_valid = true;
    const std::string* previous = nullptr;
    for (uint32_t i : layout_.order) {
      const std::string& name = names[i];
      if ((previous != nullptr && *previous == name) || !IsValidLabelName(name) ||
          (type == client::SUMMARY && name == "quantile")) {
        layout_.names_valid = false;
      }
      previous = &name;
    }
    return layout_;
  }

  // The family of the sample's name, made when it is the first; fails when the sample
  // disagrees with the family on help, or when a new family's name collides.
  util::Result<FamilyState*> familyFor(const std::shared_ptr<const Desc>& desc,
                                       const client::Metric& metric, client::MetricType type) {
    // Samples of one descriptor come in a row; its family, once its help has been found to
    // agree, is the same for all of them.
    if (last_desc_ == desc) return last_family_;
    auto found = families_.find(desc->name);
    if (found != families_.end()) {
      const client::MetricFamily& family = *found->second.proto;
      if (found->second.desc != desc && family.help() != desc->help) {
        return util::Error(fmt::format("collected metric {} {} has help {} but should have {}",
                                       desc->name, metric.ShortDebugString(),
                                       util::Quote(desc->help), util::Quote(family.help())));
      }
    } else {
      if (util::Error error = checkSuffixCollisions(desc->name, type)) return error;
      auto* family = google::protobuf::Arena::CreateMessage<client::MetricFamily>(arena_.get());
      family->set_name(desc->name);
      family->set_help(desc->help);
      family->set_type(type);
      // The key views the descriptor's name, which the entry keeps alive.
      found = families_.emplace(desc->name, FamilyState{family, desc}).first;
    }
    last_desc_ = desc;
    last_family_ = &found->second;
    return last_family_;
  }

  util::Error check(const Sample& sample, bool from_checked) {
    if (!sample.desc) return util::Error("collected metric has no descriptor");
    const Desc& desc = *sample.desc;
    if (desc.error) return desc.error;
    if (sample.label_values.size() != desc.variable_labels.size()) {
      return util::Error(fmt::format(
          "error collecting metric {}: inconsistent label cardinality: expected {} label values "
          "but got {}",
          describe(desc), desc.variable_labels.size(), sample.label_values.size()));
    }
    client::MetricType type = client::UNTYPED;
    if (!toClientType(sample.type, type)) {
      return util::Error(fmt::format("error collecting metric {}: unknown metric type {}",
                                     describe(desc), static_cast<int>(sample.type)));
    }

    // Labels sorted by name, the value by type.
    const Layout& layout = layoutFor(sample.desc, type);
    auto* metric = google::protobuf::Arena::CreateMessage<client::Metric>(arena_.get());
    if (!layout.order.empty()) {
      auto* labels = metric->mutable_label();
      labels->Reserve(static_cast<int>(layout.order.size()));
      for (uint32_t i : layout.order) {
        client::LabelPair* pair = labels->Add();
        pair->set_name(desc.variable_labels[i]);
        pair->set_value(sample.label_values[i]);
      }
    }
    setValue(sample, *metric);

    util::Result<FamilyState*> found = familyFor(sample.desc, *metric, type);
    if (!found.ok()) return found.error();
    FamilyState& family = **found;
    if (!holdsType(*metric, family.proto->type())) {
      return util::Error(fmt::format("collected metric {} {} should be a {}", desc.name,
                                     metric->ShortDebugString(), typeName(family.proto->type())));
    }

    if (util::Error error = checkLabels(desc.name, *metric, type, layout.names_valid)) {
      return error;
    }
    if (metric->label_size() == 0) {
      // Most samples have no labels: a flag per family spares the search for a repeat.
      if (family.has_unlabelled) return collectedBefore(desc.name, *metric);
      family.has_unlabelled = true;
    }

    util::Error unregistered;
    if (from_checked) {
      if (family.registered < 0)
        family.registered = registered_descs_->count(desc.name) != 0 ? 1 : 0;
      if (family.registered == 0) {
        unregistered =
            util::Error(fmt::format("collected metric {} {} with unregistered descriptor {}",
                                    desc.name, metric->ShortDebugString(), describe(desc)));
        // A sample without labels can repeat no other: its error is known now.
        if (metric->label_size() == 0) return unregistered;
      }
    }
    entries_.push_back(Entry{&family, metric, arrivals_, std::move(unregistered)});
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
        if (existing->second.proto->type() == client::SUMMARY && !name.ends_with("_bucket")) {
          return util::Error(fmt::format(
              "collected metric named {} collides with previously collected summary named {}",
              util::Quote(name), util::Quote(stem)));
        }
        if (existing->second.proto->type() == client::HISTOGRAM) {
          return util::Error(fmt::format(
              "collected metric named {} collides with previously collected histogram named {}",
              util::Quote(name), util::Quote(stem)));
        }
      }
    }
    if (type != client::SUMMARY && type != client::HISTOGRAM) return {};
    std::vector<std::string_view> derived = {"_count", "_sum"};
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

  // The labels in name order: names (unless the descriptor's are known to be valid) and values.
  static util::Error checkLabels(const std::string& name, const client::Metric& metric,
                                 client::MetricType type, bool names_valid) {
    // The one-line rendering is only needed for an error text; building it for every sample
    // would cost more than the rest of the check.
    auto shown = [&metric] { return metric.ShortDebugString(); };
    const std::string* previous = nullptr;
    for (const client::LabelPair& pair : metric.label()) {
      if (!names_valid) {
        if (previous != nullptr && *previous == pair.name()) {
          return util::Error(fmt::format(
              "collected metric {} {{ {}}} has two or more labels with the same name: {}",
              util::Quote(name), shown(), pair.name()));
        }
        if (!IsValidLabelName(pair.name())) {
          return util::Error(
              fmt::format("collected metric {} {{ {}}} has a label with an invalid name: {}",
                          util::Quote(name), shown(), pair.name()));
        }
        if (type == client::SUMMARY && pair.name() == "quantile") {
          return util::Error(fmt::format(
              "collected metric {} {{ {}}} must not have an explicit \"quantile\" label",
              util::Quote(name), shown()));
        }
        previous = &pair.name();
      }
      if (!IsValidUtf8(pair.value())) {
        return util::Error(fmt::format(
            "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
            util::Quote(name), shown(), util::Quote(pair.name()), util::Quote(pair.value())));
      }
    }
    return {};
  }

  const std::set<std::string>* registered_descs_;
  std::unique_ptr<google::protobuf::Arena> arena_;
  std::map<std::string_view, FamilyState> families_;
  std::vector<Entry> entries_;
  std::vector<std::pair<size_t, util::Error>> errors_;  // arrival of the sample, its error
  size_t arrivals_ = 0;
  Layout layout_;  // of the last descriptor seen
  std::shared_ptr<const Desc> last_desc_;
  FamilyState* last_family_ = nullptr;  // of last_desc_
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

void Families::MoveToFront(std::string_view name) {
  std::stable_partition(families_.begin(), families_.end(),
                        [name](const value_type* family) { return family->name() == name; });
}

}  // namespace tarnwick::exposition
