#include "server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "config/exporter_config.h"
#include "server/run.h"
#include "server/signals.h"

namespace tarnwick::server {
namespace {

TEST(MetricsPathTest, RefusesPathsOfOtherRoutes) {
  EXPECT_EQ(CheckMetricsPath("").message(), "invalid metrics path \"\": it must not be empty");
  EXPECT_EQ(CheckMetricsPath("/").message(),
            "invalid metrics path \"/\": the landing page is served there");
  EXPECT_EQ(CheckMetricsPath("/healthz").message(),
            "invalid metrics path \"/healthz\": the health check is served there");
  EXPECT_EQ(CheckMetricsPath("/favicon.ico").message(),
            "invalid metrics path \"/favicon.ico\": the icon is served there");
  for (const char* fine : {"/metrics", "/metrics/", "/healthz/", "metrics", "/x/favicon.ico"}) {
    EXPECT_FALSE(CheckMetricsPath(fine)) << fine;
  }
}

TEST(ServerTest, ExitSetsTheEventOnceFromManyThreads) {
  Server server("tarnwick", "1.0.0", config::DefaultConfig());
  EXPECT_FALSE(server.ExitSignal.IsSet());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { server.Exit(); });
  server.ExitSignal.Wait();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(server.ExitSignal.IsSet());
  server.Exit();  // later calls do nothing
}

TEST(ServerTest, ServeHttpRunsTheChainThenTheExposition) {
  // Never destroyed, as in the service: the collection's thread still ends its bookkeeping
  // after the answer is delivered.
  static Server* const kServer = new Server("tarnwick", "1.0.0", config::DefaultConfig());
  Server& server = *kServer;
  std::vector<std::string> order;
  server.Use({[&](http::Request&) { order.push_back("first"); },
              [&](http::Request&) { order.push_back("second"); }});
  http::IncomingRequest request;
  request.method = "GET";
  request.target = request.path = "/metrics";
  http::ResponseWriter writer;
  http::BlockingStep step = server.ServeHTTP(writer, request);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(step);  // the scrape waits for its collection without holding a thread
  ASSERT_TRUE(writer.deferred);
  EXPECT_EQ(writer.status, 0u);  // nothing is answered before the collection ends
  std::promise<void> answered;
  writer.deferred(std::make_shared<util::CancelToken>(), [&] { answered.set_value(); });
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(writer.status, 200u);
  ASSERT_NE(writer.Header("Content-Type"), nullptr);
  EXPECT_EQ(*writer.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

TEST(ServerTest, MiddlewareErrorStopsTheChain) {
  Server server("tarnwick", "1.0.0", config::DefaultConfig());
  bool later_ran = false;
  server.Use({[](http::Request& r) {
                r.error = util::Error("rate limited");
                r.Fail(429);
              },
              [&](http::Request&) { later_ran = true; }});
  http::IncomingRequest request;
  http::ResponseWriter writer;
  EXPECT_FALSE(server.ServeHTTP(writer, request));
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(writer.status, 429u);
  EXPECT_EQ(writer.body, "rate limited");

  // A middleware that sets the error without answering leaves an empty 200 to the HTTP layer.
  Server silent("tarnwick", "1.0.0", config::DefaultConfig());
  silent.Use({[](http::Request& r) { r.error = util::Error("stop"); }});
  http::ResponseWriter empty;
  EXPECT_FALSE(silent.ServeHTTP(empty, request));
  EXPECT_EQ(empty.status, 0u);
  EXPECT_EQ(empty.body, "");
}

TEST(SignalsTest, FirstSignalRunsCallbackAndLaterOnesAreIgnored) {
  std::promise<void> registered;
  std::atomic<int> calls{0};
  std::promise<void> called;
  std::thread watcher([&] {
    HandleSignals(
        [&] {
          if (calls.fetch_add(1) == 0) called.set_value();
        },
        [&] { registered.set_value(); });
  });
  registered.get_future().wait();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  watcher.join();
  // Still installed: these would end the test process by their default action otherwise.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

TEST(OpenFilesLimitTest, RaisesSoftLimitTowardHardCapped) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseOpenFilesLimit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  rlim_t want =
      original.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(original.rlim_max, 65536);
  EXPECT_EQ(raised.rlim_cur, want);
  EXPECT_EQ(raised.rlim_max, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace tarnwick::server
