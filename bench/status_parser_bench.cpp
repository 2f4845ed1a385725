// The status parser on the real pages of tests/testdata, as a whole stream and fed in pieces the
// way the fetch hands them over (with the collector's key filter).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "collector/httpd_collector.h"
#include "collector/status_parser.h"
#include "util/output.h"

namespace tarnwick::collector {
namespace {

std::string ReadPage(const char* name) {
  const std::string path = std::string(TARNWICK_TESTDATA) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // The figures mean nothing without the real page.
    util::WriteStderr("cannot read " + path + "\n");
    std::exit(1);
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The real pages hold lines the parser reports (the bare host name, the time stamps): one
// error-level log line per page, which a scrape pays too. Send it to /dev/null while measuring
// so the figures do not depend on the terminal.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(2)) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 2);
    close(null_fd);
  }
  ~QuietStderr() {
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

void BM_ParseStatusData(benchmark::State& state, const char* page_name) {
  const std::string page = ReadPage(page_name);
  QuietStderr quiet;
  for (auto _ : state) {
    std::istringstream input(page);
    util::Result<StatusValues> values = parseStatusData(input);
    if (!values.ok()) {
      state.SkipWithError("the page did not parse");
      break;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK_CAPTURE(BM_ParseStatusData, event_extended, "apache-2.4-event-extended.txt");
BENCHMARK_CAPTURE(BM_ParseStatusData, event_basic, "apache-2.4-event-basic.txt");
BENCHMARK_CAPTURE(BM_ParseStatusData, prefork_extended, "apache-2.4-prefork-extended.txt");

// As a scrape does it: the body arrives in pieces (a socket read at a time; a page this
// small in one piece, so split it in two to cross a line) and only the collector's keys are kept.
void BM_StatusParserFeedKeep(benchmark::State& state, const char* page_name) {
  const std::string page = ReadPage(page_name);
  const HttpdCollector collector("http://127.0.0.1/server-status?auto");
  auto keep = [&collector](std::string_view key) {
    const std::string text(key);
    return collector.metrics().contains(text) || collector.aliases().contains(text);
  };
  const std::string_view whole(page);
  const size_t middle = whole.size() / 2;
  QuietStderr quiet;
  for (auto _ : state) {
    StatusParser parser(keep);
    util::Error fed = parser.Feed(whole.substr(0, middle));
    if (!fed) fed = parser.Feed(whole.substr(middle));
    util::Result<StatusValues> values = parser.Finish(fed);
    if (!values.ok()) {
      state.SkipWithError("the page did not parse");
      break;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK_CAPTURE(BM_StatusParserFeedKeep, event_extended, "apache-2.4-event-extended.txt");

}  // namespace
}  // namespace tarnwick::collector
