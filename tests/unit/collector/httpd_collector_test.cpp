#include "collector/httpd_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "unit/collector/test_support.h"

namespace tarnwick::collector {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SendAll;
using testing::TestHttpServer;

// Metric name → value of the samples of one collection; fails on a metric sent twice.
std::map<std::string, double> Values(const std::vector<exposition::Sample>& samples) {
  std::map<std::string, double> values;
  for (const exposition::Sample& s : samples) {
    EXPECT_EQ(s.type, exposition::MetricType::kGauge);
    EXPECT_TRUE(s.label_values.empty());
    EXPECT_TRUE(values.emplace(s.desc->name, s.value).second) << "twice: " << s.desc->name;
  }
  return values;
}

// A stand-in apachectl first in PATH and a status page on a loopback server.
class HttpdCollectorTest : public ::testing::Test {
 protected:
  HttpdCollectorTest() : path_(dir_.path()) {
    SetApachectl(
        "echo 'Loaded Modules:'; echo ' mpm_event_module (shared)'; "
        "echo ' status_module (shared)'");
  }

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
  Collected Collect(const std::string& url) {
    std::unique_ptr<HttpdCollector> collector = NewHttpdCollector(url);
    exposition::testing::SampleRecorder recorder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    collector->Collect(recorder);
    Collected result;
    result.out = ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    result.samples = recorder.samples();
    return result;
  }
  Collected Collect() { return Collect(server_->Url()); }

  testing::TempDir dir_;
  testing::PathPrefix path_;
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HttpdCollectorTest, RowsNamesAndHelpTexts) {
  std::unique_ptr<HttpdCollector> collector = NewHttpdCollector("http://x/");
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"total_accesses", {"apache_total_accesses", "Total number of requests served by Apache"}},
      {"total_kbytes", {"apache_total_kbytes", "Total kilobytes transferred by Apache"}},
      {"cpu_load", {"apache_cpu_load", "Current CPU load of Apache"}},
      {"uptime", {"apache_uptime_seconds", "Uptime of the Apache server in seconds"}},
      {"req_per_sec", {"apache_requests_per_second", "Number of requests per second"}},
      {"bytes_per_sec", {"apache_bytes_per_second", "Number of bytes transferred per second"}},
      {"bytes_per_req", {"apache_bytes_per_request", "Average number of bytes per request"}},
      {"busy_workers", {"apache_busy_workers", "Number of busy workers"}},
      {"idle_workers", {"apache_idle_workers", "Number of idle workers"}},
  };
  ASSERT_EQ(collector->metrics().size(), expected.size());
  for (const auto& [key, name_help] : expected) {
    const baseMetrics& row = collector->metrics().at(key);
    EXPECT_EQ(row.desc->name, name_help.first);
    EXPECT_EQ(row.desc->help, name_help.second);
    EXPECT_TRUE(row.desc->variable_labels.empty());
    EXPECT_TRUE(row.labels.empty());
    EXPECT_FALSE(row.desc->error);
  }
  const std::map<std::string, std::string> aliases(collector->aliases().begin(),
                                                   collector->aliases().end());
  EXPECT_EQ(aliases, (std::map<std::string, std::string>{{"busyworkers", "busy_workers"},
                                                         {"idleworkers", "idle_workers"},
                                                         {"cpuload", "cpu_load"},
                                                         {"reqpersec", "req_per_sec"},
                                                         {"bytespersec", "bytes_per_sec"},
                                                         {"bytesperreq", "bytes_per_req"}}));
  EXPECT_EQ(collector->Target().url, "http://x/");
  EXPECT_FALSE(collector->Target().options.tls.insecure_skip_verify);
}

// A real Apache page, in Apache's own spellings, gives all nine gauges.
TEST_F(HttpdCollectorTest, RealPageGivesNineGauges) {
  Serve(testing::ReadFile(TARNWICK_TESTDATA "/apache-2.4-event-extended.txt"));
  Collected c = Collect();
  EXPECT_EQ(Values(c.samples), (std::map<std::string, double>{
                                   {"apache_busy_workers", 1},
                                   {"apache_bytes_per_request", 282.315},
                                   {"apache_bytes_per_second", 2100570},
                                   {"apache_cpu_load", 40},
                                   {"apache_idle_workers", 49},
                                   {"apache_requests_per_second", 7440.5},
                                   {"apache_total_accesses", 44643},
                                   {"apache_total_kbytes", 12308},
                                   {"apache_uptime_seconds", 6},
                               }));
  EXPECT_EQ(c.out, "");
  // A healthy page logs no error: its text lines are Apache's own.
  EXPECT_THAT(c.err, Not(HasSubstr("Failed to parse")));
  EXPECT_EQ(server_->requests(), 1);
}

TEST_F(HttpdCollectorTest, PageWithoutExtendedStatus) {
  Serve(testing::ReadFile(TARNWICK_TESTDATA "/apache-2.4-event-basic.txt"));
  EXPECT_EQ(
      Values(Collect().samples),
      (std::map<std::string, double>{{"apache_busy_workers", 1}, {"apache_idle_workers", 24}}));
}

// Both spellings on one page: the row's own key wins, whatever their order; one sample each.
TEST_F(HttpdCollectorTest, OwnKeyWinsOverApacheSpelling) {
  Serve(
      "BusyWorkers: 1\nbusy workers: 2\nCPU Load: 0.25\nCPULoad: .5\nIdleWorkers: 7\n"
      "Total Accesses: NaN\n");
  std::map<std::string, double> values = Values(Collect().samples);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values["apache_busy_workers"], 2);
  EXPECT_EQ(values["apache_cpu_load"], 0.25);
  EXPECT_EQ(values["apache_idle_workers"], 7);
  EXPECT_TRUE(std::isnan(values["apache_total_accesses"]));
}

TEST_F(HttpdCollectorTest, UnknownKeysGiveNothing) {
  Serve("Load1: 0.5\nConnsTotal: 3\n");
  Collected c = Collect();
  EXPECT_TRUE(c.samples.empty());
  EXPECT_EQ(c.out, "");
  EXPECT_THAT(c.err, Not(HasSubstr("level=")));
}

// A failed or negative module check ends the collection before any request reaches Apache.
TEST_F(HttpdCollectorTest, ModuleCheckFailures) {
  Serve("Uptime: 1\n");
  struct Case {
    std::string apachectl;  // empty: no apachectl in PATH at all
    std::string log;
  };
  const Case cases[] = {
      {"echo ' status_module (shared)'; exit 1",
       "level=error msg=\"Failed to check Apache status module: 执行 apachectl -M 失败: exit "
       "status 1\""},
      {"kill -KILL $$",
       "Failed to check Apache status module: 执行 apachectl -M 失败: signal: "
       "killed"},
      {"echo ' Status_Module (shared)'; echo ' mod_status'",
       "level=warning msg=\"Apache status module is not enabled\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apachectl);
    SetApachectl(c.apachectl);
    Collected result = Collect();
    EXPECT_TRUE(result.samples.empty());
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(c.log));
  }
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(HttpdCollectorTest, ApachectlMissingFromPath) {
  Serve("Uptime: 1\n");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir_.path() + "/nowhere").c_str(), 1);
  Collected result = Collect();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(result.samples.empty());
  EXPECT_THAT(result.err, HasSubstr("Failed to check Apache status module: 执行 apachectl -M 失败: "
                                    "exec: \\\"apachectl\\\": executable file not found in $PATH"));
  EXPECT_EQ(server_->requests(), 0);
}

// apachectl whose apache2 child hangs with the pipe open: the check gives up after 10 s.
TEST_F(HttpdCollectorTest, HangingApachectlIsBounded) {
  Serve("Uptime: 1\n");
  SetApachectl("sleep 30 & echo ' status_module (shared)'; wait");
  const auto start = std::chrono::steady_clock::now();
  Collected result = Collect();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.samples.empty());
  EXPECT_THAT(result.err, HasSubstr("Failed to check Apache status module: 执行 apachectl -M 失败: "
                                    "timed out after 10s (process group killed)"));
  EXPECT_GE(took, milliseconds(9900));
  EXPECT_LT(took, milliseconds(14000));
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(HttpdCollectorTest, FetchErrorsGoToStandardOutput) {
  server_ = std::make_unique<TestHttpServer>(
      [](auto& c) { SendAll(c.fd, Answer("404 Not Found", "no\n")); });
  Collected not_found = Collect();
  EXPECT_TRUE(not_found.samples.empty());
  EXPECT_EQ(not_found.out, "Error fetching Apache status: unexpected status code: 404\n");
  EXPECT_THAT(not_found.err, Not(HasSubstr("level=")));

  server_ = std::make_unique<TestHttpServer>([](auto& c) {
    SendAll(c.fd, Answer("200 OK", "Uptime: 5\n" + std::string(70000, 'x') + "\n"));
  });
  Collected too_long = Collect();
  EXPECT_TRUE(too_long.samples.empty());
  EXPECT_EQ(too_long.out,
            "Error fetching Apache status: failed to parse status data: line too long: a status "
            "line exceeds 65535 bytes\n");
  EXPECT_THAT(too_long.err, Not(HasSubstr("level=")));

  server_.reset();
  testing::ClosedPort closed;
  const int port = closed.port();
  Collected refused = Collect("http://u:pw@127.0.0.1:" + std::to_string(port) + "/s?auto");
  EXPECT_TRUE(refused.samples.empty());
  EXPECT_THAT(refused.out, ::testing::StartsWith("Error fetching Apache status: failed to fetch "
                                                 "data from http://u:xxxxx@127.0.0.1:" +
                                                 std::to_string(port) + "/s?auto: "));
  EXPECT_THAT(refused.out, ::testing::EndsWith("\n"));
}

// Overlapping scrapes: each runs its own check and fetch and gets its own, complete result.
TEST_F(HttpdCollectorTest, OverlappingCollections) {
  Serve(testing::ReadFile(TARNWICK_TESTDATA "/apache-2.4-event-extended.txt"));
  std::unique_ptr<HttpdCollector> collector = NewHttpdCollector(server_->Url());
  constexpr int kScrapes = 6;
  std::vector<std::map<std::string, double>> results(kScrapes);
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kScrapes; ++i) {
    threads.emplace_back([&, i] {
      exposition::testing::SampleRecorder recorder;
      collector->Collect(recorder);
      results[static_cast<size_t>(i)] = Values(recorder.samples());
    });
  }
  for (std::thread& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server_->requests(), kScrapes);
  for (const auto& values : results) {
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(values.at("apache_total_accesses"), 44643);
  }
}

// The collector's own branches, with a fake system behind it: what each outcome of the module
// check and of the fetch makes of the collection, with no child process and no server.
class FakeEnv : public CollectorEnv {
 public:
  util::Result<std::string> modules = std::string(" status_module (shared)\n");
  util::Result<StatusValues> page = StatusValues{};
  std::vector<std::string> calls;

  ProgramLocation FindProgram(const std::string& name) override {
    return {"/fake/bin/" + name, "/fake/bin"};
  }
  util::Result<std::string> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, util::CancelToken*,
                                       const std::string& resolved_path) override {
    calls.push_back(program + " " + args.at(0) + " " + std::to_string(timeout.count()) + " " +
                    resolved_path);
    return modules;
  }
  util::Result<StatusValues> FetchStatusData(const std::string& url, const ScrapeOptions& options,
                                             std::function<bool(std::string_view)> keep,
                                             util::CancelToken*) override {
    calls.push_back("fetch " + url + (options.tls.insecure_skip_verify ? " insecure" : ""));
    if (!page.ok()) return page;
    StatusValues kept;
    for (const auto& [key, value] : *page) {
      if (keep(key)) kept.emplace(key, value);
    }
    return kept;
  }
};

TEST(HttpdCollectorEnvTest, EachOutcomeOfCheckAndFetch) {
  struct Case {
    const char* name;
    util::Result<std::string> modules;
    util::Result<StatusValues> page;
    std::vector<std::string> calls;
    std::map<std::string, double> values;
    std::string out;
    std::string log;  // a part of standard error; empty: no log line at all
  };
  const std::string check = "apachectl -M 10000 /fake/bin/apachectl";
  const std::string fetch = "fetch http://status/";
  const Case cases[] = {
      {"module check fails",
       util::Error("exit status 3"),
       StatusValues{},
       {check},
       {},
       "",
       "level=error msg=\"Failed to check Apache status module: 执行 apachectl -M 失败: exit "
       "status 3\""},
      {"module missing",
       std::string(" Status_Module (shared)\n mod_status\n"),
       StatusValues{},
       {check},
       {},
       "",
       "level=warning msg=\"Apache status module is not enabled\""},
      {"fetch fails",
       std::string("status_module"),
       util::Error("unexpected status code: 503"),
       {check, fetch},
       {},
       "Error fetching Apache status: unexpected status code: 503\n",
       ""},
      {"parse fails",
       std::string("status_module"),
       util::Error("failed to parse status data: line too long"),
       {check, fetch},
       {},
       "Error fetching Apache status: failed to parse status data: line too long\n",
       ""},
      {"known keys only, own spelling first",
       std::string("status_module"),
       StatusValues{{"busyworkers", 1}, {"busy_workers", 2}, {"idleworkers", 3}, {"load1", 4}},
       {check, fetch},
       {{"apache_busy_workers", 2}, {"apache_idle_workers", 3}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.modules = c.modules;
    env.page = c.page;
    HttpdCollector collector("http://status/", env);
    exposition::testing::SampleRecorder recorder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    collector.Collect(recorder);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(env.calls, c.calls);
    EXPECT_EQ(Values(recorder.samples()), c.values);
    EXPECT_EQ(out, c.out);
    if (c.log.empty()) {
      EXPECT_THAT(err, Not(HasSubstr("level=")));
    } else {
      EXPECT_THAT(err, HasSubstr(c.log));
    }
  }
}

// The process's own collector: in the default registry at the default address until set-up
// points it elsewhere. Checked in a child process, which keeps this binary's default registry
// free of a collector that would run apachectl.
TEST(DefaultCollectorTest, RegisteredAndRetargeted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests may have left threads behind
  EXPECT_EXIT(
      {
        RegisterDefaultCollectors();
        std::vector<Metric*> metrics = DefaultRegistry().GetMetrics();
        auto* httpd = metrics.size() == 1 ? dynamic_cast<HttpdCollector*>(metrics[0]) : nullptr;
        bool ok = httpd != nullptr && httpd->Target().url == kDefaultStatusUrl &&
                  !httpd->Target().options.tls.insecure_skip_verify;
        ScrapeOptions options;
        options.tls.insecure_skip_verify = true;
        SetScrapeTarget("https://127.0.0.1:8443/server-status?auto", options);
        ok = ok && httpd->Target().url == "https://127.0.0.1:8443/server-status?auto" &&
             httpd->Target().options.tls.insecure_skip_verify;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::collector
