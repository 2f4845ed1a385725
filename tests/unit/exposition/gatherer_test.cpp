/*
 * Checks Gatherer, a registry that collects from registered Collectors and turns their Samples
 * into MetricFamily protobufs. Register returns an error that reads false on success. A collector
 * that describes its descriptors is checked against those already registered, while one that
 * describes none is always accepted. Gather runs every collector and checks each sample. It keeps
 * the good samples and returns the families sorted by name, together with one error that gathers
 * every rejection. FakeCollector replays a fixed list of samples, and Gauge builds a gauge sample
 * on a fresh descriptor.
 */
#include "exposition/gatherer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <random>

#include "fake_collector.h"

namespace tarnwick::exposition {
namespace {

using ::testing::ElementsAre;
using testing::FakeCollector;
using testing::Gauge;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace client = io::prometheus::client;

// Reduces a result to its family names in output order, which is what most tests compare.
std::vector<std::string> names(const GatherResult& result) {
  std::vector<std::string> out;
  for (const auto& family : result.families) out.push_back(family.name());
  return out;
}

TEST(GathererTest, EmptyRegistryGathersNothing) {
  Gatherer registry;
  GatherResult result = registry.Gather();
  EXPECT_TRUE(result.families.empty());
  EXPECT_FALSE(result.error);
}

// A collector that sends nothing yields no family at all, not an empty one.
TEST(GathererTest, CollectorWithoutSamplesGivesNoFamiliesAndNoError) {
  Gatherer registry;
  FakeCollector silent;
  ASSERT_FALSE(registry.Register(silent));
  GatherResult result = registry.Gather();
  EXPECT_TRUE(result.families.empty());
  EXPECT_FALSE(result.error);
}

// Describe reports no descriptors here, so registration has nothing to compare, and the same
// collector is accepted twice.
TEST(GathererTest, UndescribedCollectorAlwaysRegistersEvenTwice) {
  Gatherer registry;
  FakeCollector c({Gauge("apache_cpu_load", "CPU load", 0.5)});
  EXPECT_FALSE(registry.Register(c));
  EXPECT_FALSE(registry.Register(c));
  // Registered twice, it is collected twice, and the second copy is a duplicate sample.
  GatherResult result = registry.Gather();
  EXPECT_THAT(names(result), ElementsAre("apache_cpu_load"));
  // The family keeps the first sample, and the error quotes the rejected second one.
  EXPECT_EQ(result.error.message(),
            "collected metric \"apache_cpu_load\" { gauge { value: 0.5 }} was collected before "
            "with the same name and label values");
}

// The fixed seed makes the five shuffles the same on every run, so a failure can be reproduced;
// whatever order the samples are sent in, the families come out in name order.
TEST(GathererTest, NineApacheGaugesComeOutSortedWhateverTheSendOrder) {
  std::vector<std::string> expected = {
      "apache_busy_workers",   "apache_bytes_per_request", "apache_bytes_per_second",
      "apache_cpu_load",       "apache_idle_workers",      "apache_requests_per_second",
      "apache_total_accesses", "apache_total_kbytes",      "apache_uptime_seconds"};
  std::vector<std::string> order = expected;
  std::mt19937 random(42);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    std::vector<Sample> samples;
    for (const auto& name : order) samples.push_back(Gauge(name, "help of " + name, 1));
    FakeCollector c(samples);
    Gatherer registry;
    ASSERT_FALSE(registry.Register(c));
    GatherResult result = registry.Gather();
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(names(result), expected);
    // Each family keeps its descriptor's help, gets the GAUGE type and holds one unlabelled metric
    // with no timestamp set.
    for (const auto& family : result.families) {
      EXPECT_EQ(family.help(), "help of " + family.name());
      EXPECT_EQ(family.type(), client::GAUGE);
      ASSERT_EQ(family.metric_size(), 1);
      EXPECT_TRUE(family.metric(0).has_gauge());
      EXPECT_EQ(family.metric(0).label_size(), 0);
      EXPECT_FALSE(family.metric(0).has_timestamp_ms());
    }
  }
}

// Names compare as raw bytes, so the uppercase "B" sorts ahead of every lowercase name.
TEST(GathererTest, SortsByByteOrderAndMetricsByLabelValues) {
  FakeCollector c({
      Gauge("b", "h", 1, {"z", "a"}, {"1", "y"}),
      Gauge("b", "h", 2, {"z", "a"}, {"0", "y"}),
      Gauge("b", "h", 3, {"z", "a"}, {"9", "x"}),
      Gauge("a_\xc3\xa9", "h", 1),  // é sorts after every ASCII byte
      Gauge("a_z", "h", 1),
      Gauge("B", "h", 1),
  });
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  GatherResult result = registry.Gather();
  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_THAT(names(result), ElementsAre("B", "a_z", "a_\xc3\xa9", "b"));
  const client::MetricFamily& b = result.families[3];
  ASSERT_EQ(b.metric_size(), 3);
  // Labels are held sorted by name (a, z), and the metrics by those values.
  EXPECT_EQ(b.metric(0).label(0).name(), "a");
  EXPECT_EQ(
      b.metric(0).ShortDebugString(),
      "label { name: \"a\" value: \"x\" } label { name: \"z\" value: \"9\" } gauge { value: 3 }");
  // Of the two metrics with a="y", z="0" sorts before z="1", so value 2 comes before value 1.
  EXPECT_EQ(b.metric(1).gauge().value(), 2);
  EXPECT_EQ(b.metric(2).gauge().value(), 1);
}

// Each case runs one collector through a fresh registry. The families field lists what survived,
// and error holds the full message, empty when nothing was rejected.
TEST(GathererTest, ChecksEachSampleAndKeepsTheGoodOnes) {
  auto bad_desc = NewDesc("bad name\xff", "h", {});
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    std::vector<std::string> families;
    std::string error;
  };
  // The fifth field is the sample count; for summaries and histograms the value becomes
  // sample_sum, as a later test shows.
  Sample summary{NewDesc("req", "h", {}), MetricType::kSummary, 2.5, {}, 4};
  Sample histogram{NewDesc("lat", "h", {}), MetricType::kHistogram, 2.5, {}, 4};
  Sample wrong_cardinality{NewDesc("x", "h", {"a"}), MetricType::kGauge, 1, {}};
  Sample no_desc{nullptr, MetricType::kGauge, 1, {}};
  // The cast gives a MetricType the gatherer does not know, and its message prints the raw number.
  Sample bad_type{NewDesc("x", "h", {}), static_cast<MetricType>(42), 1, {}};
  Sample quantile_label{NewDesc("req", "h", {"quantile"}), MetricType::kSummary, 1, {"a"}};
  // In the mismatch cases the first sample fixes the family's help and type, so the later sample
  // is rejected and the family still appears. The label cases build Desc directly, because NewDesc
  // would already reject those labels; this way the check made during Gather is the one that
  // fires. A summary blocks a later _count but not _bucket, a histogram blocks _bucket, and a
  // histogram sent after its _sum gauge is itself rejected. The quantile message shows the
  // summary's value 1 stored as sample_sum, with sample_count left at 0.
  const Case cases[] = {
      {"invalid descriptor",
       {Gauge("ok", "h", 1), Sample{bad_desc, MetricType::kGauge, 1, {}}},
       {"ok"},
       "\"bad name\\xff\" is not a valid metric name"},
      {"missing descriptor", {no_desc}, {}, "collected metric has no descriptor"},
      {"label count differs from the descriptor",
       {wrong_cardinality},
       {},
       "error collecting metric Desc{fqName: \"x\", help: \"h\", constLabels: {}, "
       "variableLabels: {a}}: inconsistent label cardinality: expected 1 label values but got 0"},
      {"unknown type",
       {bad_type},
       {},
       "error collecting metric Desc{fqName: \"x\", help: \"h\", constLabels: {}, "
       "variableLabels: {}}: unknown metric type 42"},
      {"help mismatch",
       {Gauge("x", "one", 1, {"l"}, {"a"}), Gauge("x", "two", 2, {"l"}, {"b"})},
       {"x"},
       "collected metric x label { name: \"l\" value: \"b\" } gauge { value: 2 } has help "
       "\"two\" but should have \"one\""},
      {"type mismatch",
       {Gauge("x", "h", 1, {"l"}, {"a"}),
        Sample{NewDesc("x", "h", {"l"}), MetricType::kCounter, 2, {"b"}}},
       {"x"},
       "collected metric x label { name: \"l\" value: \"b\" } counter { value: 2 } should be a "
       "Gauge"},
      {"_count after a summary",
       {summary, Gauge("req_count", "h", 1)},
       {"req"},
       "collected metric named \"req_count\" collides with previously collected summary named "
       "\"req\""},
      {"_bucket after a summary is fine",
       {summary, Gauge("req_bucket", "h", 1)},
       {"req", "req_bucket"},
       ""},
      {"_bucket after a histogram",
       {histogram, Gauge("lat_bucket", "h", 1)},
       {"lat"},
       "collected metric named \"lat_bucket\" collides with previously collected histogram "
       "named \"lat\""},
      {"histogram after its _sum",
       {Gauge("lat_sum", "h", 1), histogram},
       {"lat_sum"},
       "collected histogram or summary named \"lat\" collides with previously collected metric "
       "named \"lat_sum\""},
      {"invalid label name",
       {Sample{std::make_shared<Desc>(Desc{"x", "h", {"__reserved"}, {}}),
               MetricType::kGauge,
               1,
               {"v"}}},
       {},
       "collected metric \"x\" { label { name: \"__reserved\" value: \"v\" } gauge { value: 1 }} "
       "has a label with an invalid name: __reserved"},
      {"repeated label name",
       {Sample{std::make_shared<Desc>(Desc{"x", "h", {"l", "l"}, {}}),
               MetricType::kGauge,
               1,
               {"v", "w"}}},
       {},
       "collected metric \"x\" { label { name: \"l\" value: \"v\" } label { name: \"l\" value: "
       "\"w\" } gauge { value: 1 }} has two or more labels with the same name: l"},
      {"invalid UTF-8 label value",
       {Gauge("x", "h", 1, {"l"}, {"a\xc3"})},
       {},
       "collected metric \"x\" { label { name: \"l\" value: \"a\\303\" } gauge { value: 1 }} has "
       "a label named \"l\" whose value is not utf8: \"a\\xc3\""},
      {"explicit quantile label on a summary",
       {quantile_label},
       {},
       "collected metric \"req\" { label { name: \"quantile\" value: \"a\" } summary { "
       "sample_count: 0 sample_sum: 1 }} must not have an explicit \"quantile\" label"},
      {"same labels twice",
       {Gauge("x", "h", 1, {"l"}, {"a"}), Gauge("x", "h", 2, {"l"}, {"a"})},
       {"x"},
       "collected metric \"x\" { label { name: \"l\" value: \"a\" } gauge { value: 2 }} was "
       "collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCollector collector(c.samples);
    Gatherer registry;
    ASSERT_FALSE(registry.Register(collector));
    GatherResult result = registry.Gather();
    EXPECT_EQ(names(result), c.families);
    EXPECT_EQ(result.error.message(), c.error);
  }
}

// The second "x" disagrees on help and the third repeats the first, which gives two errors. With
// more than one error, the message opens with a count line and lists each error as a "* " item in
// the order met.
TEST(GathererTest, SeveralErrorsAreListed) {
  FakeCollector c(
      {Gauge("x", "one", 1), Gauge("x", "two", 2), Gauge("x", "one", 1), Gauge("y", "h", 1)});
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  GatherResult result = registry.Gather();
  EXPECT_THAT(names(result), ElementsAre("x", "y"));
  EXPECT_EQ(result.error.message(),
            "2 error(s) occurred:\n"
            "* collected metric x gauge { value: 2 } has help \"two\" but should have \"one\"\n"
            "* collected metric \"x\" { gauge { value: 1 }} was collected before with the same "
            "name and label values");
}

// The families sort as lat, req, u. The histogram's value 1.5 becomes sample_sum and its count 3
// becomes sample_count, with no buckets.
TEST(GathererTest, SummaryAndHistogramSamplesCarryCountAndSum) {
  FakeCollector c({Sample{NewDesc("req", "h", {}), MetricType::kSummary, 2.5, {}, 4},
                   Sample{NewDesc("lat", "h", {}), MetricType::kHistogram, 1.5, {}, 3},
                   Sample{NewDesc("u", "h", {}), MetricType::kUntyped, 7, {}}});
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  GatherResult result = registry.Gather();
  ASSERT_FALSE(result.error) << result.error.message();
  ASSERT_EQ(result.families.size(), 3u);
  EXPECT_EQ(result.families[0].ShortDebugString(),
            "name: \"lat\" help: \"h\" type: HISTOGRAM metric { histogram { sample_count: 3 "
            "sample_sum: 1.5 } }");
  EXPECT_EQ(result.families[1].type(), client::SUMMARY);
  EXPECT_EQ(result.families[1].metric(0).summary().sample_count(), 4u);
  EXPECT_EQ(result.families[2].metric(0).untyped().value(), 7);
}

// The test name points to a bounded queue between collector and gatherer; sending 2500 samples
// from a single Collect call checks that all of them still arrive.
TEST(GathererTest, QueueBoundDoesNotStallALargeCollection) {
  std::vector<Sample> samples;
  for (int i = 0; i < 2500; ++i) {
    samples.push_back(Gauge("many", "h", i, {"i"}, {std::to_string(i)}));
  }
  FakeCollector c(samples);
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  GatherResult result = registry.Gather();
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.families.size(), 1u);
  EXPECT_EQ(result.families[0].metric_size(), 2500);
  EXPECT_EQ(result.families[0].metric(0).label(0).value(), "0");
  EXPECT_EQ(result.families[0].metric(1).label(0).value(), "1");
  EXPECT_EQ(result.families[0].metric(2).label(0).value(), "10");  // values sort as text
}

// A collector that waits (bounded) until `needed` collections are under way at once.
class RendezvousCollector : public Collector {
 public:
  explicit RendezvousCollector(int needed, std::string name)
      : needed_(needed), name_(std::move(name)) {}
  void Describe(std::vector<std::shared_ptr<const Desc>>&) override {}
  // Each call counts itself in, then waits until `needed` calls have arrived. A call that times
  // out after ten seconds sends nothing, so the gauge shows up only in collections that
  // overlapped, and a gatherer that ran them one at a time fails the test instead of hanging it.
  void Collect(SampleSink& sink) override {
    std::unique_lock lock(mu_);
    ++arrived_;
    // Wakes any call already waiting, so its predicate sees the new count.
    cv_.notify_all();
    bool met = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= needed_; });
    // The lock is released before sending, so the sink is never called while the mutex is held.
    lock.unlock();
    if (met) sink.Send(Gauge(name_, "h", 1));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset: once enough calls have met, any later call passes at once.
  int arrived_ = 0;
  int needed_;
  std::string name_;
};

// Each Gather's Collect blocks until the other's has started. If the second Gather waited for the
// first to finish, the first call would time out and its result would lack both_ran.
TEST(GathererTest, OverlappingGathersEachRunTheirOwnCollection) {
  RendezvousCollector c(2, "both_ran");
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  auto first = std::async(std::launch::async, [&] { return registry.Gather(); });
  auto second = std::async(std::launch::async, [&] { return registry.Gather(); });
  EXPECT_THAT(names(first.get()), ElementsAre("both_ran"));
  EXPECT_THAT(names(second.get()), ElementsAre("both_ran"));
}

// Waits (bounded) for a sibling collector to have run: only a second worker can make that happen.
class WaitForSibling : public Collector {
 public:
  void Describe(std::vector<std::shared_ptr<const Desc>>&) override {}
  void Collect(SampleSink& sink) override {
    // Only the first call to arrive sees true and takes the waiting role; every later call sends
    // "sibling" and signals.
    if (first_.exchange(false)) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sibling_ran_; })) {
        sink.Send(Gauge("waited", "h", 1));
      }
      return;
    }
    sink.Send(Gauge("sibling", "h", 1));
    std::lock_guard lock(mu_);
    sibling_ran_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<bool> first_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool sibling_ran_ = false;
};

// The same collector, registered twice, runs twice in one Gather. The waiting call finishes only
// if the other call runs in the meantime, so running them one after the other would time out and
// yield only "sibling".
TEST(GathererTest, ASlowCollectorDoesNotHoldUpTheNext) {
  WaitForSibling c;
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  ASSERT_FALSE(registry.Register(c));
  EXPECT_THAT(names(registry.Gather()), ElementsAre("sibling", "waited"));
}

// Registration compares whole descriptor sets: the same descriptors in another order count as a
// duplicate collector, a shared descriptor conflicts with the one already held, and a same-named
// descriptor with other help is refused. A collector's own descriptors must also agree with each
// other.
TEST(GathererTest, DescribedCollectorsAreCheckedAtRegistration) {
  auto a = NewDesc("a", "help a", {"l"});
  auto b = NewDesc("b", "help b", {});
  Gatherer registry;
  FakeCollector first({}, {a, b});
  ASSERT_FALSE(registry.Register(first));

  FakeCollector same_set({}, {b, a});
  EXPECT_EQ(registry.Register(same_set).message(),
            "duplicate metrics collector registration attempted");

  FakeCollector overlapping({}, {a, NewDesc("c", "h", {})});
  EXPECT_EQ(registry.Register(overlapping).message(),
            "descriptor Desc{fqName: \"a\", help: \"help a\", constLabels: {}, variableLabels: "
            "{l}} already exists with the same fully-qualified name and const label values");

  FakeCollector other_help({}, {NewDesc("a", "other", {"l"}), NewDesc("d", "h", {})});
  EXPECT_THAT(registry.Register(other_help).message(),
              HasSubstr("has different label names or a different help string"));

  FakeCollector invalid({}, {NewDesc("e", "h", {"1x", ""})});
  EXPECT_EQ(registry.Register(invalid).message(),
            "descriptor Desc{fqName: \"e\", help: \"h\", constLabels: {}, variableLabels: "
            "{1x,}} is invalid: \"\" is not a valid label name for metric \"e\"");

  FakeCollector inconsistent({}, {NewDesc("f", "h", {}), NewDesc("f", "h2", {})});
  EXPECT_EQ(registry.Register(inconsistent).message(),
            "descriptors reported by collector have inconsistent label names or help strings "
            "for the same fully-qualified metric name");
}

// A described collector may send only the descriptors it reported. The sample on a is kept, while
// stray, built from a fresh NewDesc, is refused even though that descriptor is itself valid.
TEST(GathererTest, DescribedCollectorMaySendOnlyRegisteredDescriptors) {
  auto a = NewDesc("a", "h", {});
  FakeCollector c({Sample{a, MetricType::kGauge, 1, {}}, Gauge("stray", "h", 2)}, {a});
  Gatherer registry;
  ASSERT_FALSE(registry.Register(c));
  GatherResult result = registry.Gather();
  EXPECT_THAT(names(result), ElementsAre("a"));
  EXPECT_EQ(result.error.message(),
            "collected metric stray gauge { value: 2 } with unregistered descriptor "
            "Desc{fqName: \"stray\", help: \"h\", constLabels: {}, variableLabels: {}}");
}

// NewDesc returns a descriptor even when it is invalid and stores the validation error on it.
// NewConstMetric returns either a sample or an error, and it checks the label count, UTF-8 in the
// label values and the descriptor's own error; dotted names pass.
TEST(SampleTest, NewDescAndNewConstMetricValidate) {
  EXPECT_FALSE(NewDesc("apache_cpu_load", "h", {"a", "b"})->error);
  EXPECT_FALSE(NewDesc("utf8.name", "h", {"label.name"})->error);
  EXPECT_EQ(NewDesc("", "h", {})->error.message(), "\"\" is not a valid metric name");
  EXPECT_EQ(NewDesc("x", "h", {"__x"})->error.message(),
            "\"__x\" is not a valid label name for metric \"x\"");
  EXPECT_EQ(NewDesc("x", "h", {"a", "a"})->error.message(),
            "duplicate label names in constant and variable labels for metric \"x\"");

  auto desc = NewDesc("x", "h", {"a"});
  auto sample = NewConstMetric(desc, MetricType::kGauge, 2, {"v"});
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->value, 2);
  EXPECT_EQ(sample->label_values, std::vector<std::string>{"v"});
  EXPECT_THAT(NewConstMetric(desc, MetricType::kGauge, 2, {}).error().message(),
              StartsWith("inconsistent label cardinality: \"x\" has 1 variable labels"));
  EXPECT_EQ(NewConstMetric(desc, MetricType::kGauge, 2, {"\xff"}).error().message(),
            "label value \"\\xff\" is not valid UTF-8");
  EXPECT_EQ(NewConstMetric(NewDesc("", "h", {}), MetricType::kGauge, 2, {}).error().message(),
            "\"\" is not a valid metric name");
}

}  // namespace
}  // namespace tarnwick::exposition
