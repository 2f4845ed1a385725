// A collector that sends a fixed list of samples, for gather and answer tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exposition/sample.h"

namespace tarnwick::exposition::testing {

class FakeCollector : public Collector {
 public:
  explicit FakeCollector(std::vector<Sample> samples = {},
                         std::vector<std::shared_ptr<const Desc>> descs = {})
      : samples_(std::move(samples)), descs_(std::move(descs)) {}

  void Describe(std::vector<std::shared_ptr<const Desc>>& out) override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(SampleQueue& queue) override {
    for (const Sample& s : samples_) queue.Send(s);
  }

 private:
  std::vector<Sample> samples_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

inline Sample Gauge(std::string name, std::string help, double value,
                    std::vector<std::string> label_names = {},
                    std::vector<std::string> label_values = {}) {
  return Sample{NewDesc(std::move(name), std::move(help), std::move(label_names)),
                MetricType::kGauge, value, std::move(label_values)};
}

}  // namespace tarnwick::exposition::testing
