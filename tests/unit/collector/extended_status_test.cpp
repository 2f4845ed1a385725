#include "collector/extended_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collector/httpd_collector.h"
#include "collector/process_metrics.h"
#include "collector/proxy_balancer.h"
#include "collector/registry.h"
#include "collector/status_parser.h"
#include "exposition/encoder.h"
#include "exposition/gatherer.h"
#include "unit/collector/test_support.h"

namespace tarnwick::collector {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SendAll;
using testing::TestHttpServer;

constexpr char kFailedPrefix[] = "Warning: Failed to parse the following lines: ";

// The real pages of tests/testdata and the families their extended metrics must have beyond
// the self metrics and apache_up.
struct RealPage {
  const char* file;
  std::vector<std::string> families;
};

const std::vector<std::string> kEveryPage = {
    "apache_busy_workers", "apache_generation", "apache_idle_workers",
    "apache_info",         "apache_scoreboard", "apache_workers",
};
const std::vector<std::string> kExtendedStatus = {
    "apache_accesses_total",    "apache_bytes_per_request",      "apache_bytes_per_second",
    "apache_cpu_seconds_total", "apache_duration_seconds_total", "apache_requests_per_second",
    "apache_sent_bytes_total",  "apache_total_accesses",         "apache_total_kbytes",
    "apache_uptime_seconds",
};
const std::vector<std::string> kEventOnly = {"apache_connections", "apache_processes"};
const std::vector<std::string> kBalancer = {
    "apache_proxy_balancer_worker_busy", "apache_proxy_balancer_worker_elected_total",
    "apache_proxy_balancer_worker_received_bytes_total",
    "apache_proxy_balancer_worker_sent_bytes_total", "apache_proxy_balancer_worker_up"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const RealPage kRealPages[] = {
    {"apache-2.4-event-extended.txt",
     Join({kEveryPage, kExtendedStatus, kEventOnly, {"apache_cpu_load"}})},
    {"apache-2.4-event-basic.txt", Join({kEveryPage, kEventOnly})},
    {"apache-2.4-prefork-extended.txt", Join({kEveryPage, kExtendedStatus})},
    {"apache-2.4-worker-extended.txt", Join({kEveryPage, kExtendedStatus, {"apache_cpu_load"}})},
    {"apache-2.4-event-balancer-ssl.txt",
     Join({kEveryPage, kExtendedStatus, kEventOnly, kBalancer, {"apache_cpu_load"}})},
};

std::string PageText(const std::string& file) {
  return testing::ReadFile(std::string(TARNWICK_TESTDATA) + "/" + file);
}

// "name{label=value,...}" → value; fails on a repeated one.
using Series = std::map<std::string, double>;

std::string SeriesName(const exposition::Sample& s) {
  std::string name = s.desc->name;
  if (s.label_values.empty()) return name;
  name += "{";
  for (size_t i = 0; i < s.label_values.size(); ++i) {
    if (i > 0) name += ",";
    name += s.desc->variable_labels[i] + "=" + s.label_values[i];
  }
  return name + "}";
}

Series ToSeries(const std::vector<exposition::Sample>& samples) {
  Series series;
  for (const exposition::Sample& s : samples) {
    EXPECT_TRUE(series.emplace(SeriesName(s), s.value).second) << "twice: " << SeriesName(s);
  }
  return series;
}

std::vector<std::string> Families(const std::vector<exposition::Sample>& samples) {
  std::vector<std::string> names;
  for (const exposition::Sample& s : samples) names.push_back(s.desc->name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The Scoreboard line's value as the page has it.
std::string ScoreboardOf(const std::string& page) {
  const size_t at = page.find("\nScoreboard: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 13;
  return page.substr(start, page.find('\n', start) - start);
}

// A stand-in apachectl that lists mod_status, and the page on a loopback server.
class ExtendedCollectTest : public ::testing::Test {
 protected:
  ExtendedCollectTest() : path_(dir_.path()) { SetApachectl("echo ' status_module (shared)'"); }
  void SetApachectl(const std::string& body) { dir_.Script("apachectl", body); }
  void Serve(std::string page) {
    server_ = std::make_unique<TestHttpServer>(
        [page](auto& c) { SendAll(c.fd, Answer("200 OK", page)); });
  }

  struct Collected {
    std::vector<exposition::Sample> samples;
    std::string out;
    std::string err;
  };
  Collected Collect(bool extended, std::string url = "") {
    std::unique_ptr<HttpdCollector> collector = NewHttpdCollector("");
    collector->SetTarget({url.empty() ? server_->Url() : url, {}, extended});
    exposition::testing::SampleRecorder recorder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    collector->Collect(recorder);
    Collected c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    c.samples = recorder.samples();
    return c;
  }

  // The text answer of the metrics path for the page, through the gather and the encoder.
  std::string Exposition(bool extended) {
    std::unique_ptr<HttpdCollector> collector = NewHttpdCollector("");
    collector->SetTarget({server_->Url(), {}, extended});
    std::unique_ptr<Registry> registry = NewRegistry();
    registry->Register(*collector);
    exposition::Gatherer prometheus;
    EXPECT_FALSE(prometheus.Register(*registry));
    ::testing::internal::CaptureStderr();
    exposition::GatherResult gathered = prometheus.Gather();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gathered.error) << gathered.error.message();
    std::string body;
    for (const auto& family : gathered.families) {
      EXPECT_FALSE(exposition::AppendFamily(body, family, exposition::FormatChoice{}));
    }
    return body;
  }

  testing::TempDir dir_;
  testing::PathPrefix path_;
  std::unique_ptr<TestHttpServer> server_;
};

// Every real page: no parse error in either mode, the families its lines give, and scoreboard
// counts that add up to the line's length.
TEST_F(ExtendedCollectTest, RealPagesInBothModes) {
  const std::vector<std::string> self = {
      "process_cpu_seconds_total",  "process_max_fds",
      "process_open_fds",           "process_resident_memory_bytes",
      "process_start_time_seconds", "process_virtual_memory_bytes",
      "tarnwick_build_info",        "tarnwick_collect_duration_seconds"};
  for (const RealPage& page : kRealPages) {
    SCOPED_TRACE(page.file);
    const std::string text = PageText(page.file);
    Serve(text);
    Collected off = Collect(false);
    EXPECT_THAT(off.err, Not(HasSubstr("Failed to parse")));
    for (const exposition::Sample& s : off.samples) {
      EXPECT_TRUE(s.label_values.empty()) << s.desc->name;
    }

    Collected on = Collect(true);
    EXPECT_THAT(on.err, Not(HasSubstr("Failed to parse")));
    EXPECT_EQ(on.out, "");
    std::vector<std::string> expected = Join({page.families, self, {"apache_up"}});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Families(on.samples), expected);
    const Series series = ToSeries(on.samples);
    EXPECT_EQ(series.at("apache_up"), 1);

    const std::string scoreboard = ScoreboardOf(text);
    ASSERT_FALSE(scoreboard.empty());
    double sum = 0;
    for (const ScoreboardState& state : kScoreboardStates) {
      const double count = series.at("apache_scoreboard{state=" + std::string(state.name) + "}");
      EXPECT_EQ(count,
                static_cast<double>(std::count(scoreboard.begin(), scoreboard.end(), state.symbol)))
          << state.name;
      sum += count;
    }
    EXPECT_EQ(sum, static_cast<double>(scoreboard.size()));
  }
}

// Each family's value and labels on the page with a balancer and mod_ssl.
TEST_F(ExtendedCollectTest, ValuesOfTheBalancerPage) {
  Serve(PageText("apache-2.4-event-balancer-ssl.txt"));
  Series series = ToSeries(Collect(true).samples);
  const std::string b = "balancer=balancer://app,worker=http://127.0.0.1:";
  const Series expected = {
      {"apache_info{version=Apache/2.4.72 (Debian) OpenSSL/3.0.19,mpm=event}", 1},
      {"apache_generation{type=config}", 1},
      {"apache_generation{type=mpm}", 0},
      {"apache_accesses_total", 321},
      {"apache_sent_bytes_total", 108 * 1024},
      {"apache_duration_seconds_total", 0.565},
      {"apache_cpu_seconds_total{mode=user}", 0.07},
      {"apache_cpu_seconds_total{mode=system}", 0.14},
      {"apache_cpu_seconds_total{mode=children_user}", 0},
      {"apache_cpu_seconds_total{mode=children_system}", 0},
      {"apache_workers{state=busy}", 1},
      {"apache_workers{state=idle}", 49},
      {"apache_connections{state=total}", 0},
      {"apache_connections{state=wait_io}", 0},
      {"apache_connections{state=writing}", 0},
      {"apache_connections{state=keepalive}", 0},
      {"apache_connections{state=closing}", 0},
      {"apache_processes{state=all}", 2},
      {"apache_processes{state=stopping}", 0},
      {"apache_proxy_balancer_worker_up{" + b + "52901}", 1},
      {"apache_proxy_balancer_worker_elected_total{" + b + "52901}", 300},
      {"apache_proxy_balancer_worker_busy{" + b + "52901}", 0},
      {"apache_proxy_balancer_worker_sent_bytes_total{" + b + "52901}", 54 * 1024},
      {"apache_proxy_balancer_worker_received_bytes_total{" + b + "52901}", 17 * 1024},
      {"apache_proxy_balancer_worker_up{" + b + "50961}", 0},
      {"apache_proxy_balancer_worker_elected_total{" + b + "50961}", 1},
      {"apache_proxy_balancer_worker_busy{" + b + "50961}", 0},
      {"apache_proxy_balancer_worker_sent_bytes_total{" + b + "50961}", 0},
      {"apache_proxy_balancer_worker_received_bytes_total{" + b + "50961}", 0},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(series.contains(name)) << name;
    EXPECT_DOUBLE_EQ(series.at(name), value) << name;
  }
  const auto types = Collect(true).samples;
  for (const exposition::Sample& s : types) {
    const bool counter = s.desc->name.ends_with("_total");
    EXPECT_EQ(s.type == exposition::MetricType::kCounter, counter) << s.desc->name;
  }
}

// With the switch off the answer is exactly what it always was: the nine gauges, nothing else.
TEST_F(ExtendedCollectTest, OffIsByteIdentical) {
  Serve(PageText("apache-2.4-event-extended.txt"));
  EXPECT_EQ(Exposition(false),
            "# HELP apache_busy_workers Number of busy workers\n"
            "# TYPE apache_busy_workers gauge\n"
            "apache_busy_workers 1\n"
            "# HELP apache_bytes_per_request Average number of bytes per request\n"
            "# TYPE apache_bytes_per_request gauge\n"
            "apache_bytes_per_request 282.315\n"
            "# HELP apache_bytes_per_second Number of bytes transferred per second\n"
            "# TYPE apache_bytes_per_second gauge\n"
            "apache_bytes_per_second 2.10057e+06\n"
            "# HELP apache_cpu_load Current CPU load of Apache\n"
            "# TYPE apache_cpu_load gauge\n"
            "apache_cpu_load 40\n"
            "# HELP apache_idle_workers Number of idle workers\n"
            "# TYPE apache_idle_workers gauge\n"
            "apache_idle_workers 49\n"
            "# HELP apache_requests_per_second Number of requests per second\n"
            "# TYPE apache_requests_per_second gauge\n"
            "apache_requests_per_second 7440.5\n"
            "# HELP apache_total_accesses Total number of requests served by Apache\n"
            "# TYPE apache_total_accesses gauge\n"
            "apache_total_accesses 44643\n"
            "# HELP apache_total_kbytes Total kilobytes transferred by Apache\n"
            "# TYPE apache_total_kbytes gauge\n"
            "apache_total_kbytes 12308\n"
            "# HELP apache_uptime_seconds Uptime of the Apache server in seconds\n"
            "# TYPE apache_uptime_seconds gauge\n"
            "apache_uptime_seconds 6\n");
  // The balancer page off: the same nine families, whatever else the page holds.
  Serve(PageText("apache-2.4-event-balancer-ssl.txt"));
  const std::string off = Exposition(false);
  EXPECT_THAT(off, Not(HasSubstr("{")));
  EXPECT_EQ(std::count(off.begin(), off.end(), '\n'), 27);
  EXPECT_THAT(Exposition(true), HasSubstr("apache_up 1\n"));
}

// Without a page: apache_up 0 and no other apache_ family, the failure reported as before,
// the self metrics for the steps that ran.
TEST_F(ExtendedCollectTest, ApacheDownOrNoStatusModule) {
  testing::ClosedPort closed;
  Collected down = Collect(true, "http://127.0.0.1:" + std::to_string(closed.port()) + "/");
  EXPECT_THAT(down.out, HasSubstr("Error fetching Apache status: failed to fetch data from"));
  Series series = ToSeries(down.samples);
  EXPECT_EQ(series.at("apache_up"), 0);
  for (const auto& [name, value] : series) {
    EXPECT_TRUE(name == "apache_up" || !name.starts_with("apache_")) << name;
  }
  EXPECT_TRUE(series.contains("tarnwick_collect_duration_seconds{step=fetch}"));
  EXPECT_GE(series.at("tarnwick_collect_duration_seconds{step=module_check}"), 0);
  EXPECT_TRUE(series.contains("process_open_fds"));

  SetApachectl("echo ' mpm_event_module (shared)'");
  Serve("Total Accesses: 1\n");
  Collected no_module = Collect(true);
  EXPECT_THAT(no_module.err, HasSubstr("Apache status module is not enabled"));
  series = ToSeries(no_module.samples);
  EXPECT_EQ(series.at("apache_up"), 0);
  EXPECT_FALSE(series.contains("apache_total_accesses"));
  EXPECT_FALSE(series.contains("tarnwick_collect_duration_seconds{step=fetch}"));
  EXPECT_EQ(server_->requests(), 0);
  for (const auto& [name, value] : series) {
    if (name.starts_with("tarnwick_build_info{")) {
      EXPECT_THAT(name, HasSubstr("version=1.0.0,revision="));
      EXPECT_THAT(name, Not(HasSubstr("revision=,")));
      EXPECT_THAT(name, HasSubstr(",compiler=GNU "));
    }
  }
  EXPECT_TRUE(series.contains("process_cpu_seconds_total"));
}

// Bad input spoils only its own line: other families keep their values, nothing crashes, and
// each failure is listed once in the one message.
TEST_F(ExtendedCollectTest, BadLinesSkipOnlyWhatTheySpoil) {
  Serve(
      "127.0.0.1\n"
      "ServerVersion: Apache/2.4\n"
      "ServerMPM: \xff"
      "event\n"
      "Total Accesses: many\n"
      "Total kBytes: 3\n"
      "Scoreboard: __W?x\n"
      "ProxyBalancer[0]Name: balancer://a\"b\n"
      "ProxyBalancer[0]Worker[0]Name: http://one\n"
      "ProxyBalancer[0]Worker[0]Sent: 3Q\n"
      "ProxyBalancer[0]Worker[0]Rcvd: 3.9M\n"
      "ProxyBalancer[]Worker[0]Elected: 5\n"
      "ProxyBalancer[0Worker[1]Name: http://two\n"
      "ProxyBalancer[0]Worker[2]Elected: 7\n"        // a worker without a name: no samples
      "ProxyBalancer[0]Worker[3]Name: http://one\n"  // the same labels again: dropped
      "ProxyBalancer[0]Worker[3]Elected: 9\n"
      "ProxyBalancer[0]Worker[0]Elected: 4\n"
      "BusyWorkers: 2\n"
      "BusyWorkers: 3\n"
      "IdleWorkers: 1");  // the page ends mid-line
  Collected c = Collect(true);
  EXPECT_THAT(c.err, HasSubstr(std::string(kFailedPrefix) +
                               "[Total Accesses: many Scoreboard: <2 bytes outside the "
                               "scoreboard states> ProxyBalancer[0]Worker[0]Sent: 3Q "
                               "ProxyBalancer[0Worker[1]Name: http://two]"));
  Series series = ToSeries(c.samples);
  // The self metrics vary by run; only the page's families are compared.
  std::erase_if(series, [](const auto& entry) { return !entry.first.starts_with("apache_"); });
  const std::string w = "{balancer=balancer://a\"b,worker=http://one}";
  EXPECT_EQ(series,
            (Series{
                {"apache_info{version=Apache/2.4,mpm=\xef\xbf\xbd"
                 "event}",
                 1},
                {"apache_sent_bytes_total", 3072},
                {"apache_total_kbytes", 3},
                {"apache_busy_workers", 3},
                {"apache_idle_workers", 1},
                {"apache_workers{state=busy}", 3},
                {"apache_workers{state=idle}", 1},
                {"apache_scoreboard{state=waiting}", 2},
                {"apache_scoreboard{state=sending}", 1},
                {"apache_scoreboard{state=starting}", 0},
                {"apache_scoreboard{state=reading}", 0},
                {"apache_scoreboard{state=keepalive}", 0},
                {"apache_scoreboard{state=dns}", 0},
                {"apache_scoreboard{state=closing}", 0},
                {"apache_scoreboard{state=logging}", 0},
                {"apache_scoreboard{state=graceful_stop}", 0},
                {"apache_scoreboard{state=idle_cleanup}", 0},
                {"apache_scoreboard{state=open_slot}", 0},
                {"apache_proxy_balancer_worker_elected_total" + w, 4},
                {"apache_proxy_balancer_worker_received_bytes_total" + w, 3.9 * 1024 * 1024},
                {"apache_up", 1},
            }));
}

}  // namespace
}  // namespace tarnwick::collector
