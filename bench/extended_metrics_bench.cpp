// A scrape's own work on the real event page, from the body to the text answer: parse, gather
// and text encoding, with the extended metrics and without; and a scoreboard of 10,000 slots.
// The page is read from memory: the fetch and the module check are not part of the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "collector/extended_status.h"
#include "collector/httpd_collector.h"
#include "collector/process_metrics.h"
#include "collector/self_metrics.h"
#include "collector/status_parser.h"
#include "exposition/encoder.h"
#include "exposition/gatherer.h"
#include "util/output.h"

namespace tarnwick::collector {
namespace {

std::string ReadPage(const char* name) {
  const std::string path = std::string(TARNWICK_TESTDATA) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    util::WriteStderr("cannot read " + path + "\n");
    std::exit(1);
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Parses the page as a fetch hands it over (two pieces, a line cut between them) and sends what
// the collector would: the nine gauges, and with extended on apache_up and every family of the
// page, optionally the self metrics (which read /proc).
class PageCollector : public exposition::Collector {
 public:
  PageCollector(std::string page, bool extended, bool self)
      : page_(std::move(page)), extended_(extended), self_(self) {}
  void Describe(std::vector<std::shared_ptr<const exposition::Desc>>&) override {}
  void Collect(exposition::SampleSink& sink) override {
    StatusPage page;
    StatusParser parser(
        [this](std::string_view key) {
          return httpd_.isGaugeKey(key) || (extended_ && IsExtendedKey(key));
        },
        extended_ ? &page : nullptr);
    const std::string_view whole(page_);
    util::Error fed = parser.Feed(whole.substr(0, whole.size() / 2));
    if (!fed) fed = parser.Feed(whole.substr(whole.size() / 2));
    util::Result<StatusValues> values = parser.Finish(fed);
    if (!values.ok()) std::abort();
    if (extended_) SendApacheUp(sink, true);
    httpd_.sendGauges(sink, *values);
    if (!extended_) return;
    SendExtendedFamilies(sink, *values, parser.scoreboard(), page);
    if (self_) {
      SendSelfMetrics(sink,
                      CollectTimes{std::chrono::milliseconds(20), std::chrono::milliseconds(1)});
      SendProcessMetrics(sink, ReadProcessStats());
    }
  }

 private:
  const std::string page_;
  const bool extended_;
  const bool self_;
  const HttpdCollector httpd_{"http://127.0.0.1/server-status?auto"};
};

// Takes every sample and keeps none.
class DroppingSink : public exposition::SampleSink {
 public:
  void Send(exposition::Sample sample) override { benchmark::DoNotOptimize(sample); }
};

// The collector's share alone: parse and send, into a sink that drops what it gets.
void BM_CollectOnly(benchmark::State& state, bool extended) {
  PageCollector collector(ReadPage("apache-2.4-event-extended.txt"), extended, false);
  DroppingSink sink;
  for (auto _ : state) collector.Collect(sink);
}
BENCHMARK_CAPTURE(BM_CollectOnly, default_event_extended, false);
BENCHMARK_CAPTURE(BM_CollectOnly, extended_event_extended, true);

// The target figure: one scrape's parse, gather and text encoding.
void BM_ScrapeText(benchmark::State& state, const char* page_name, bool extended, bool self) {
  PageCollector collector(ReadPage(page_name), extended, self);
  exposition::Gatherer registry;
  if (registry.Register(collector)) std::abort();
  const exposition::FormatChoice text;
  std::string body;
  for (auto _ : state) {
    exposition::GatherResult gathered = registry.Gather();
    if (gathered.error) state.SkipWithError(gathered.error.message().c_str());
    body.clear();
    for (const auto& family : gathered.families) {
      if (exposition::AppendFamily(body, family, text)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_ScrapeText, default_event_extended, "apache-2.4-event-extended.txt", false,
                  false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrapeText, extended_event_extended, "apache-2.4-event-extended.txt", true,
                  false)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrapeText, extended_with_self_event_extended, "apache-2.4-event-extended.txt",
                  true, true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ScrapeText, extended_balancer_ssl, "apache-2.4-event-balancer-ssl.txt", true,
                  false)
    ->UseRealTime();

// A scoreboard of state.range(0) slots in 16 KiB pieces, as socket reads bring them: the time
// grows with the slots, the heap a parse holds does not (the line is counted, never stored).
void BM_Scoreboard(benchmark::State& state) {
  std::string page = "Scoreboard: ";
  for (int64_t i = 0; i < state.range(0); ++i) page += "_W._K"[i % 5];
  page += "\n";
  const std::string_view whole(page);
  const auto parse = [whole] {
    StatusParser parser;
    for (size_t at = 0; at < whole.size(); at += 16384) {
      if (parser.Feed(whole.substr(at, 16384))) std::abort();
    }
    util::Result<StatusValues> values = parser.Finish();
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(parser.scoreboard().counts());
    return mallinfo2().uordblks;  // while the parser still holds what it took
  };
  for (auto _ : state) {
    StatusParser parser;
    for (size_t at = 0; at < whole.size(); at += 16384) {
      if (parser.Feed(whole.substr(at, 16384))) std::abort();
    }
    util::Result<StatusValues> values = parser.Finish();
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(parser.scoreboard().counts());
  }
  const size_t before = mallinfo2().uordblks;
  const size_t held = parse() - before;
  state.counters["heap_bytes_held"] = static_cast<double>(held);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Scoreboard)->Arg(50)->Arg(10000)->Arg(60000);

}  // namespace
}  // namespace tarnwick::collector
