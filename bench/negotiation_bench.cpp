// Choosing format and compression from the request headers real clients send.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "exposition/negotiation.h"

namespace tarnwick::exposition {
namespace {

void BM_NegotiateFormat(benchmark::State& state, const char* header) {
  const std::string accept = header ? header : "";
  const std::string* line = header ? &accept : nullptr;
  for (auto _ : state) {
    FormatChoice choice = NegotiateFormat(line);
    benchmark::DoNotOptimize(choice);
  }
}
BENCHMARK_CAPTURE(BM_NegotiateFormat, none, nullptr);
BENCHMARK_CAPTURE(BM_NegotiateFormat, prometheus,
                  "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                  "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
BENCHMARK_CAPTURE(BM_NegotiateFormat, prometheus_native_histograms,
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited;q=0.8,application/openmetrics-text;version=1.0.0;q=0.7,"
                  "text/plain;version=0.0.4;q=0.3,*/*;q=0.1");
BENCHMARK_CAPTURE(BM_NegotiateFormat, browser,
                  "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                  "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7");

// The content type is built once per answer from the choice.
void BM_ContentType(benchmark::State& state) {
  const FormatChoice choice;
  for (auto _ : state) {
    std::string type = ContentType(choice);
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_ContentType);

void BM_NegotiateCompression(benchmark::State& state, std::vector<std::string_view> lines) {
  for (auto _ : state) {
    Compression compression = NegotiateCompression(lines);
    benchmark::DoNotOptimize(compression);
  }
}
BENCHMARK_CAPTURE(BM_NegotiateCompression, none, std::vector<std::string_view>{});
BENCHMARK_CAPTURE(BM_NegotiateCompression, prometheus, std::vector<std::string_view>{"gzip"});
BENCHMARK_CAPTURE(BM_NegotiateCompression, browser,
                  std::vector<std::string_view>{"gzip, deflate, br, zstd"});
BENCHMARK_CAPTURE(BM_NegotiateCompression, weighted_two_lines,
                  std::vector<std::string_view>{"identity;q=0.1, gzip;q=0.5", "zstd;q=0.9, *;q=0"});

}  // namespace
}  // namespace tarnwick::exposition
