#include "exposition/sample.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "exposition/names.h"
#include "util/quote.h"

namespace tarnwick::exposition {

std::shared_ptr<const Desc> NewDesc(std::string name, std::string help,
                                    std::vector<std::string> variable_labels) {
  auto desc = std::make_shared<Desc>();
  desc->name = std::move(name);
  desc->help = std::move(help);
  desc->variable_labels = std::move(variable_labels);
  if (!IsValidMetricName(desc->name)) {
    desc->error =
        util::Error(fmt::format("{} is not a valid metric name", util::Quote(desc->name)));
    return desc;
  }
  std::set<std::string_view> seen;
  for (const std::string& label : desc->variable_labels) {
    if (!IsValidLabelName(label)) {
      desc->error = util::Error(fmt::format("{} is not a valid label name for metric {}",
                                            util::Quote(label), util::Quote(desc->name)));
      return desc;
    }
    seen.insert(label);
  }
  if (seen.size() != desc->variable_labels.size()) {
    desc->error = util::Error(
        fmt::format("duplicate label names in constant and variable labels for metric {}",
                    util::Quote(desc->name)));
  }
  return desc;
}

util::Result<Sample> NewConstMetric(std::shared_ptr<const Desc> desc, MetricType type, double value,
                                    std::vector<std::string> label_values) {
  if (!desc) return util::Error("metric has no descriptor");
  if (desc->error) return desc->error;
  if (label_values.size() != desc->variable_labels.size()) {
    std::vector<std::string> quoted;
    for (const auto& v : label_values) quoted.push_back(util::Quote(v));
    std::vector<std::string> names;
    for (const auto& n : desc->variable_labels) names.push_back(util::Quote(n));
    return util::Error(fmt::format(
        "inconsistent label cardinality: {} has {} variable labels named [{}] but {} values "
        "[{}] were provided",
        util::Quote(desc->name), desc->variable_labels.size(), fmt::join(names, " "),
        label_values.size(), fmt::join(quoted, " ")));
  }
  for (const auto& v : label_values) {
    if (!IsValidUtf8(v)) {
      return util::Error(fmt::format("label value {} is not valid UTF-8", util::Quote(v)));
    }
  }
  return Sample{std::move(desc), type, value, std::move(label_values)};
}

SampleQueue::SampleQueue(size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
}

SampleQueue::SampleQueue(std::function<void(Sample&&)> consume)
    : shared_(std::make_shared<Shared>()) {
  shared_->capacity = 1;
  shared_->consume = std::move(consume);
}

SampleQueue::SampleQueue(std::shared_ptr<Shared> shared, bool sibling)
    : shared_(std::move(shared)), sibling_(sibling) {}

std::unique_ptr<SampleQueue> SampleQueue::MakeSibling() {
  return std::unique_ptr<SampleQueue>(new SampleQueue(shared_, !sibling_));
}

void SampleQueue::Send(Sample s) {
  Shared& q = *shared_;
  std::unique_lock lock(q.mu);
  if (q.consume) {
    if (!q.closed) q.consume(std::move(s));
    return;
  }
  size_t& held = q.held[sibling_ ? 1 : 0];
  q.not_full.wait(lock, [&] { return q.closed || held < q.capacity; });
  if (q.closed) return;
  q.items.emplace_back(std::move(s), sibling_);
  ++held;
  q.not_empty.notify_one();
}

bool SampleQueue::ReceiveMarked(Sample& out, bool& from_sibling) {
  std::unique_lock lock(shared_->mu);
  shared_->not_empty.wait(lock, [&] { return shared_->closed || !shared_->items.empty(); });
  return takeFront(out, from_sibling);
}

bool SampleQueue::TryReceiveMarked(Sample& out, bool& from_sibling) {
  std::lock_guard lock(shared_->mu);
  return takeFront(out, from_sibling);
}

bool SampleQueue::takeFront(Sample& out, bool& from_sibling) {
  Shared& q = *shared_;
  if (q.items.empty()) return false;
  auto& [sample, marked] = q.items.front();
  out = std::move(sample);
  from_sibling = marked != sibling_;
  --q.held[marked ? 1 : 0];
  q.items.pop_front();
  q.not_full.notify_all();
  return true;
}

bool SampleQueue::Receive(Sample& out) {
  bool from_sibling = false;
  return ReceiveMarked(out, from_sibling);
}

void SampleQueue::Close() {
  Shared& q = *shared_;
  std::lock_guard lock(q.mu);
  q.closed = true;
  q.not_empty.notify_all();
  q.not_full.notify_all();
}

}  // namespace tarnwick::exposition
