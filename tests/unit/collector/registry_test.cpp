#include "collector/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "exposition/gatherer.h"
#include "unit/collector/test_support.h"

namespace tarnwick::collector {
namespace {

// Sends one gauge per call and counts its calls; can be made to wait inside Collect.
class CountingMetric : public Metric {
 public:
  explicit CountingMetric(std::string name)
      : desc_(exposition::NewDesc(std::move(name), "help", {})) {}
  void Collect(exposition::SampleSink& sink) override {
    ++calls;
    if (gate.valid()) gate.wait();
    auto sample = exposition::NewConstMetric(desc_, exposition::MetricType::kGauge, 1, {});
    sink.Send(std::move(*sample));
  }
  std::atomic<int> calls{0};
  std::shared_future<void> gate;

 private:
  std::shared_ptr<const exposition::Desc> desc_;
};

TEST(RegistryTest, FreshRegistryIsEmpty) {
  std::unique_ptr<Registry> registry = NewRegistry();
  EXPECT_TRUE(registry->GetMetrics().empty());
  exposition::testing::SampleRecorder recorder;
  registry->Collect(recorder);
  EXPECT_TRUE(recorder.samples().empty());
  std::vector<std::shared_ptr<const exposition::Desc>> descs;
  registry->Describe(descs);
  EXPECT_TRUE(descs.empty());
}

TEST(RegistryTest, SameCollectorTwiceIsCalledTwice) {
  std::unique_ptr<Registry> registry = NewRegistry();
  CountingMetric metric("m");
  registry->Register(metric);
  registry->Register(metric);
  EXPECT_EQ(registry->GetMetrics().size(), 2u);
  exposition::testing::SampleRecorder recorder;
  registry->Collect(recorder);
  EXPECT_EQ(metric.calls, 2);
  EXPECT_EQ(recorder.samples().size(), 2u);
}

// A registration while a collection runs does not join it, nor wait for it, and every later
// collection includes it.
TEST(RegistryTest, RegistrationDuringCollection) {
  std::unique_ptr<Registry> registry = NewRegistry();
  std::promise<void> release;
  CountingMetric first("first");
  first.gate = release.get_future().share();
  registry->Register(first);

  exposition::testing::SampleRecorder recorder;
  std::thread collection([&] { registry->Collect(recorder); });
  while (first.calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  CountingMetric second("second");
  registry->Register(second);  // returns although a collection holds a snapshot
  EXPECT_EQ(registry->GetMetrics().size(), 2u);
  release.set_value();
  collection.join();
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(recorder.samples().size(), 1u);

  exposition::testing::SampleRecorder later;
  registry->Collect(later);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(later.samples().size(), 2u);
}

TEST(RegistryTest, DefaultRegistryGathersThroughGatherer) {
  CountingMetric metric("tarnwick_registry_test_gauge");
  Register(metric);
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
  exposition::Gatherer prometheus;
  ASSERT_FALSE(RegisterPrometheus(prometheus));
  exposition::GatherResult result = prometheus.Gather();
  EXPECT_FALSE(result.error) << result.error.message();
  ASSERT_EQ(result.families.size(), 1u);
  EXPECT_EQ(result.families[0].name(), "tarnwick_registry_test_gauge");
  EXPECT_GE(metric.calls, 1);
}

}  // namespace
}  // namespace tarnwick::collector
