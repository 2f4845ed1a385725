// The gather and the encoders on the service's real load: the nine gauges of the Apache
// collector, sent by a stand-in collector that costs nothing of its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exposition/body_sink.h"
#include "exposition/encoder.h"
#include "exposition/gatherer.h"
#include "exposition/negotiation.h"
#include "exposition/sample.h"
#include "exposition/serve_metrics.h"
#include "exposition/text_format.h"

namespace tarnwick::exposition {
namespace {

namespace client = io::prometheus::client;

struct Gauge {
  const char* name;
  const char* help;
  double value;
};

// Names and help texts of the collector's rows; values of the event MPM page in tests/testdata.
constexpr Gauge kGauges[] = {
    {"apache_total_accesses", "Total number of requests served by Apache", 1408},
    {"apache_total_kbytes", "Total kilobytes transferred by Apache", 1093},
    {"apache_cpu_load", "Current CPU load of Apache", .0178571},
    {"apache_uptime_seconds", "Uptime of the Apache server in seconds", 224},
    {"apache_requests_per_second", "Number of requests per second", 6.28571},
    {"apache_bytes_per_second", "Number of bytes transferred per second", 4996.57},
    {"apache_bytes_per_request", "Average number of bytes per request", 794.909},
    {"apache_busy_workers", "Number of busy workers", 1},
    {"apache_idle_workers", "Number of idle workers", 49},
};

// Describes and sends the nine gauges; all the work measured is the gather's.
class NineGauges : public Collector {
 public:
  NineGauges() {
    for (const Gauge& gauge : kGauges) descs_.push_back(NewDesc(gauge.name, gauge.help, {}));
  }
  void Describe(std::vector<std::shared_ptr<const Desc>>& out) override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(SampleSink& sink) override {
    for (size_t i = 0; i < descs_.size(); ++i) {
      util::Result<Sample> sample =
          NewConstMetric(descs_[i], MetricType::kGauge, kGauges[i].value, {});
      if (sample.ok()) sink.Send(std::move(*sample));
    }
  }

 private:
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// One gatherer with the stand-in, as the service has one with the Apache collector.
Gatherer& PromReg() {
  static Gatherer* const registry = [] {
    static NineGauges gauges;
    auto* made = new Gatherer;
    if (made->Register(gauges)) std::abort();
    return made;
  }();
  return *registry;
}

std::vector<client::MetricFamily> GatheredFamilies() {
  GatherResult gathered = PromReg().Gather();
  if (gathered.error || gathered.families.size() != std::size(kGauges)) std::abort();
  return {gathered.families.begin(), gathered.families.end()};
}

// The target figure: gather, then the text encoding of every family.
void BM_GatherAndEncodeText(benchmark::State& state) {
  const FormatChoice text;
  std::string body;
  for (auto _ : state) {
    GatherResult gathered = PromReg().Gather();
    body.clear();
    for (const client::MetricFamily& family : gathered.families) {
      if (AppendFamily(body, family, text)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GatherAndEncodeText)->UseRealTime();

void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    GatherResult gathered = PromReg().Gather();
    benchmark::DoNotOptimize(gathered);
  }
}
BENCHMARK(BM_Gather)->UseRealTime();

// What a gather pays by design before any metric is touched: one thread started and joined.
void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread worker([] { benchmark::ClobberMemory(); });
    worker.join();
  }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

// The encoders alone, on families gathered once. Format::kText goes through EscapeFamily (a copy
// of each family); AppendTextFamily is the bare text writer.
void BM_Encode(benchmark::State& state, Format format) {
  const std::vector<client::MetricFamily> families = GatheredFamilies();
  const FormatChoice choice{format, EscapingScheme::kUnderscores};
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (const client::MetricFamily& family : families) {
      if (AppendFamily(body, family, choice)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_Encode, text, Format::kText);
BENCHMARK_CAPTURE(BM_Encode, proto_delimited, Format::kProtoDelimited);
BENCHMARK_CAPTURE(BM_Encode, proto_text, Format::kProtoText);
BENCHMARK_CAPTURE(BM_Encode, proto_compact_text, Format::kProtoCompactText);

void BM_AppendTextFamily(benchmark::State& state) {
  const std::vector<client::MetricFamily> families = GatheredFamilies();
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (const client::MetricFamily& family : families) {
      if (AppendTextFamily(body, family)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AppendTextFamily);

// The text body through each compressor, as the answer is built (family by family).
void BM_EncodeTextCompressed(benchmark::State& state, Compression compression) {
  const std::vector<client::MetricFamily> families = GatheredFamilies();
  const FormatChoice text;
  std::string encoded;
  for (auto _ : state) {
    std::string body;
    std::unique_ptr<BodySink> sink = MakeBodySink(compression, body);
    for (const client::MetricFamily& family : families) {
      encoded.clear();
      AppendFamily(encoded, family, text);
      sink->Write(encoded);
    }
    sink->Finish();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK_CAPTURE(BM_EncodeTextCompressed, identity, Compression::kIdentity);
BENCHMARK_CAPTURE(BM_EncodeTextCompressed, gzip, Compression::kGzip);
BENCHMARK_CAPTURE(BM_EncodeTextCompressed, zstd, Compression::kZstd);

// The whole in-process answer for Prometheus's default request headers.
void BM_ServeMetricsPrometheusDefault(benchmark::State& state) {
  const std::string accept =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
      "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  const std::vector<std::string_view> encodings = {"gzip"};
  for (auto _ : state) {
    HttpAnswer answer = ServeMetrics(PromReg(), &accept, encodings);
    if (answer.status != 200) state.SkipWithError("the answer was not 200");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ServeMetricsPrometheusDefault)->UseRealTime();

// A scrape that joined a collection in flight: only its own encoding of the shared result.
// Against BM_ServeMetricsPrometheusDefault (and far more against a real scrape, whose module
// check and fetch it skips) it shows what sharing saves.
void BM_CoalescedAnswerPrometheusDefault(benchmark::State& state) {
  const std::string accept =
      "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
      "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
  const std::vector<std::string_view> encodings = {"gzip"};
  const GatherResult shared = PromReg().Gather();
  for (auto _ : state) {
    HttpAnswer answer = EncodeMetrics(shared, &accept, encodings);
    if (answer.status != 200) state.SkipWithError("the answer was not 200");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_CoalescedAnswerPrometheusDefault)->UseRealTime();

}  // namespace
}  // namespace tarnwick::exposition
