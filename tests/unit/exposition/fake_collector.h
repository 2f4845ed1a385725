// Test stand-ins of the exposition: a collector that sends a fixed list of samples, and a sink
// that records what a collector sends.
#pragma once

#include <memory>
#include <mutex>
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
  void Collect(SampleSink& sink) override {
    for (const Sample& s : samples_) sink.Send(s);
  }

 private:
  std::vector<Sample> samples_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// Records every sample sent, from any thread.
class SampleRecorder : public SampleSink {
 public:
  void Send(Sample sample) override {
    std::lock_guard lock(mu_);
    samples_.push_back(std::move(sample));
  }
  std::vector<Sample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
};

inline Sample Gauge(std::string name, std::string help, double value,
                    std::vector<std::string> label_names = {},
                    std::vector<std::string> label_values = {}) {
  return Sample{NewDesc(std::move(name), std::move(help), std::move(label_names)),
                MetricType::kGauge, value, std::move(label_values)};
}

}  // namespace tarnwick::exposition::testing
