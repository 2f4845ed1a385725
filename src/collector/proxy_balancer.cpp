#include "collector/proxy_balancer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tarnwick::collector {
namespace {

// Reads "<digits>]" at the start of text; a bound well beyond any real configuration keeps
// the index in range.
std::optional<uint32_t> readIndex(std::string_view& text) {
  constexpr uint32_t kMaxIndex = 999999999;
  size_t i = 0;
  uint32_t index = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (index > kMaxIndex / 10) return std::nullopt;
    index = index * 10 + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  if (i == 0 || i >= text.size() || text[i] != ']') return std::nullopt;
  text.remove_prefix(i + 1);
  return index;
}

bool isField(std::string_view field) {
  return !field.empty() && std::none_of(field.begin(), field.end(),
                                        [](char c) { return c == '[' || c == ']' || c == ' '; });
}

}  // namespace

std::optional<BalancerKey> ParseBalancerKey(std::string_view key) {
  if (!key.starts_with(kBalancerPrefix)) return std::nullopt;
  key.remove_prefix(kBalancerPrefix.size());
  BalancerKey parsed;
  const std::optional<uint32_t> balancer = readIndex(key);
  if (!balancer) return std::nullopt;
  parsed.balancer = *balancer;
  constexpr std::string_view kWorker = "Worker[";
  if (key.starts_with(kWorker)) {
    key.remove_prefix(kWorker.size());
    parsed.worker = readIndex(key);
    if (!parsed.worker) return std::nullopt;
  }
  if (!isField(key)) return std::nullopt;
  parsed.field = key;
  return parsed;
}

std::optional<double> ParseApacheSize(std::string_view text) {
  const auto digits = [&text](size_t from) {
    size_t i = from;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  size_t end = digits(0);
  if (end == 0) return std::nullopt;
  if (end < text.size() && text[end] == '.') {
    const size_t fraction_end = digits(end + 1);
    if (fraction_end == end + 1) return std::nullopt;
    end = fraction_end;
  }
  double value = 0;
  // Checked above to be plain digits with at most one inner point: correctly rounded, and
  // only too many digits can fail.
  if (std::from_chars(text.data(), text.data() + end, value).ec != std::errc()) {
    return std::nullopt;
  }
  if (end < text.size()) {
    constexpr std::string_view kSuffixes = "KMGTPE";
    const size_t power = kSuffixes.find(text[end]);
    if (power == std::string_view::npos || end + 1 != text.size()) return std::nullopt;
    for (size_t p = 0; p <= power; ++p) value *= 1024;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool IsBalancerTextLine(const BalancerKey& key, std::string_view value) {
  if (key.worker && (key.field == "Sent" || key.field == "Rcvd")) {
    return value == "-" || ParseApacheSize(value).has_value();
  }
  // Elected and Busy are counts: text there is no line Apache writes.
  return !(key.worker && (key.field == "Elected" || key.field == "Busy"));
}

BalancerTable::Balancer* BalancerTable::balancer(uint32_t index) {
  // Apache lists each balancer's lines together, so the last one is nearly always the one.
  for (auto it = balancers_.rbegin(); it != balancers_.rend(); ++it) {
    if (it->index == index) return &*it;
  }
  if (entries_ >= kMaxEntries) return nullptr;
  ++entries_;
  balancers_.emplace_back();
  balancers_.back().index = index;
  return &balancers_.back();
}

BalancerTable::Worker* BalancerTable::worker(const BalancerKey& key) {
  Balancer* owner = balancer(key.balancer);
  if (!owner) return nullptr;
  for (auto it = owner->workers.rbegin(); it != owner->workers.rend(); ++it) {
    if (it->index == *key.worker) return &*it;
  }
  if (entries_ >= kMaxEntries) return nullptr;
  ++entries_;
  owner->workers.emplace_back();
  owner->workers.back().index = *key.worker;
  return &owner->workers.back();
}

void BalancerTable::TextLine(const BalancerKey& key, std::string_view value) {
  if (!key.worker) {
    if (key.field != "Name") return;
    if (Balancer* entry = balancer(key.balancer)) entry->name = std::string(value);
    return;
  }
  Worker* entry = worker(key);
  if (!entry) return;
  if (key.field == "Name") {
    entry->name = std::string(value);
  } else if (key.field == "Status") {
    // Apache lists the worker's flags as words ("Init Ok", "Init Err", "Init Dis Stop") and
    // writes "Ok" only for a worker it would send requests to.
    bool ok = false;
    size_t start = 0;
    while (start < value.size()) {
      size_t end = value.find(' ', start);
      if (end == std::string_view::npos) end = value.size();
      if (value.substr(start, end - start) == "Ok") ok = true;
      start = end + 1;
    }
    entry->ok = ok;
  } else if (key.field == "Sent" || key.field == "Rcvd") {
    const std::optional<double> bytes = ParseApacheSize(value);
    if (!bytes) return;
    (key.field == "Sent" ? entry->sent_bytes : entry->received_bytes) = bytes;
  }
}

void BalancerTable::NumberLine(const BalancerKey& key, double value) {
  if (!key.worker) return;
  std::optional<double> Worker::*field = nullptr;
  if (key.field == "Elected") field = &Worker::elected;
  if (key.field == "Busy") field = &Worker::busy;
  if (field == nullptr) return;
  if (Worker* entry = worker(key)) entry->*field = value;
}

}  // namespace tarnwick::collector
