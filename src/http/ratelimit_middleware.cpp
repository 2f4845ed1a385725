/*
 * Holds the three rate-limit option values in one process-wide record and builds the middleware
 * step that asks a RateLimiter about each request. RegisterRateLimitOptions points the
 * command-line parser at that record's fields, so it must run before parsing for the flags to take
 * effect. Ratelimit reads the values only to log them, and its step refuses a request with 429
 * when the limiter returns an error.
 */
#include "http/ratelimit_middleware.h"

#include <utility>

#include "logger/logger.h"

namespace tarnwick::http {
namespace {

// The option variables; the defaults match the registered default texts, which the parser
// applies anyway. Never destroyed: threads may read them while the process exits.
RateLimitOptions& optionValues() {
  // Built on first use; the function-local static makes that creation happen once, even when
  // threads race to it.
  static auto* values = new RateLimitOptions{std::chrono::seconds(1), 100, false};
  return *values;
}

}  // namespace

const RateLimitOptions& RateLimitOptionValues() { return optionValues(); }

void RegisterRateLimitOptions(cli::CommandLine& command_line) {
  RateLimitOptions& values = optionValues();
  command_line.Add({.name = "rate_limit_interval",
                    .help = "rate limit interval",
                    .kind = cli::OptionKind::kDuration,
                    .default_text = "1s",
                    .target = &values.interval});
  command_line.Add({.name = "rate_limit_size",
                    .help = "rate limit size",
                    .kind = cli::OptionKind::kInteger,
                    .default_text = "100",
                    .target = &values.size});
  // No default text is given: the switch starts as the record's false.
  command_line.Add({.name = "use_ratelimit",
                    .help = "use rate limit",
                    .kind = cli::OptionKind::kSwitch,
                    .target = &values.use});
}

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::LogFormatted(logger::kInfoLevel, "ratelimit middleware init");
  // Shows whatever parsing has written by now; called before parsing, it logs the defaults.
  const RateLimitOptions& options = RateLimitOptionValues();
  logger::LogFormatted(logger::kDebugLevel,
                       "ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                       util::FormatDuration(options.interval), options.size);
  // Copies of the returned step all share this one limiter through the moved shared_ptr.
  return [limiter = std::move(limiter)](Request& request) {
    util::Error error = limiter->Get();
    // An empty error lets the request through untouched.
    if (!error) return;
    // Set before Fail, because Fail writes error's text and RunMiddleware stops the chain on it.
    request.error = std::move(error);
    request.Fail(429);
  };
}

}  // namespace tarnwick::http
