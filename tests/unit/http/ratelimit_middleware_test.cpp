/*
 * Tests the rate-limit middleware and its options. parseOptions fills process-wide option values
 * that RateLimitOptionValues reads back, and Ratelimit wraps a limiter into a handler that answers
 * 429 once the tokens run out. Each Ratelimit call also logs an init line built from those option
 * values, not from the limiter. The tests share the globals, so each parse overwrites the last
 * one, and the logger level is set back to info at the end.
 */
#include "http/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// Parses the arguments with a fresh command line that has only the rate-limit options (and
// the parser's built-in ones); the values land in the process-wide option variables.
void parseOptions(std::vector<std::string> arguments) {
  // The program name goes first, as argv[0] would, so the options start at index 1.
  arguments.insert(arguments.begin(), "tarnwick");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // argv ends with a null pointer like a real main's, and the count passed excludes it; the
  // pointers stay valid because arguments is not resized after the loop.
  argv.push_back(nullptr);
  cli::CommandLine command_line;
  command_line.SetArguments(static_cast<int>(arguments.size()), argv.data());
  RegisterRateLimitOptions(command_line);
  command_line.Parse();
}

TEST(RateLimitOptionsTest, DefaultsAndGivenValues) {
  // With no arguments the defaults show: one second, 100 tokens, and the middleware off.
  parseOptions({});
  EXPECT_EQ(RateLimitOptionValues().interval, 1s);
  EXPECT_EQ(RateLimitOptionValues().size, 100);
  EXPECT_FALSE(RateLimitOptionValues().use);

  // The size is taken as given, even when negative. The interval reads a duration with units, so
  // "1m30s" is 90 seconds, and an option's value may come as a separate word.
  parseOptions({"--use_ratelimit", "--rate_limit_size=-5", "--rate_limit_interval", "1m30s"});
  EXPECT_EQ(RateLimitOptionValues().interval, 90s);
  EXPECT_EQ(RateLimitOptionValues().size, -5);
  EXPECT_TRUE(RateLimitOptionValues().use);
}

TEST(RatelimitTest, RefusedRequestGets429AndStopsTheChain) {
  // One token per hour, so no refill can happen before the second request below.
  auto limiter = ratelimit::NewRateLimiter(1h, 1);
  ASSERT_TRUE(limiter.ok());
  const HandlerFunc middleware = Ratelimit(*limiter);
  const IncomingRequest incoming{"GET", "/metrics", "/metrics", "", 11, {}};

  ResponseWriter first_writer;
  Request first{incoming, first_writer, {}, {}};
  middleware(first);
  EXPECT_FALSE(first.error) << "the first request takes the only token";
  // A passing request leaves the writer untouched, with status 0 and an empty body, so the next
  // handler answers.
  EXPECT_EQ(first_writer.status, 0u);
  EXPECT_TRUE(first_writer.body.empty());

  ResponseWriter writer;
  Request second{incoming, writer, {}, {}};
  middleware(second);
  // The refusal is written to the writer and also set as the request's error, which stops the
  // chain.
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error.message(), "rate limited");
  EXPECT_EQ(writer.status, 429u);
  EXPECT_EQ(writer.body, "rate limited");
  ASSERT_NE(writer.Header("Content-Type"), nullptr);
  EXPECT_EQ(*writer.Header("Content-Type"), "text/html");
  (*limiter)->Stop();
}

TEST(RatelimitTest, InitLinesShowTheOptionValues) {
  struct Case {
    const char* interval_argument;
    const char* expected;
  };
  const Case cases[] = {
      {"--rate_limit_interval=1s", "rateLimitInterval: 1s, rateLimitSize: 3"},
      {"--rate_limit_interval=90s", "rateLimitInterval: 1m30s, rateLimitSize: 3"},
      {"--rate_limit_interval=2h", "rateLimitInterval: 2h0m0s, rateLimitSize: 3"},
      {"--rate_limit_interval=0.5s", "rateLimitInterval: 500ms, rateLimitSize: 3"},
  };
  logger::Init(nullptr, "debug");
  auto limiter = ratelimit::NewRateLimiter(1h, 1);  // its own settings are not what is logged
  ASSERT_TRUE(limiter.ok());
  for (const Case& c : cases) {
    parseOptions({c.interval_argument, "--rate_limit_size=3"});
    // Stderr is captured around each call because the logger, at debug level, writes the init line
    // there.
    testing::internal::CaptureStderr();
    Ratelimit(*limiter);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ratelimit middleware init"), std::string::npos) << log;
    // The interval is shown in compact duration form: 90s as "1m30s", 2h as "2h0m0s", half a
    // second as "500ms".
    EXPECT_NE(log.find(std::string("ratelimit middleware init ") + c.expected), std::string::npos)
        << log;
  }
  // Going back to info keeps later tests from printing debug lines.
  logger::Init(nullptr, "info");
}

}  // namespace
}  // namespace tarnwick::http
