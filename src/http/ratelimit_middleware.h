// The rate-limit middleware of the metrics path and the three options that switch and tune it.
#pragma once

#include <cstdint>
#include <memory>

#include "cli/command_line.h"
#include "http/middleware.h"
#include "ratelimit/rate_limiter.h"
#include "util/duration.h"

namespace tarnwick::http {

// The values of --rate_limit_interval, --rate_limit_size and --use_ratelimit. Written only by
// the command-line parse; read without a lock afterwards.
struct RateLimitOptions {
  util::Duration interval;
  int64_t size;
  bool use;
};
const RateLimitOptions& RateLimitOptionValues();

// Registers --rate_limit_interval, --rate_limit_size and --use_ratelimit, in that order.
void RegisterRateLimitOptions(cli::CommandLine& command_line);

// Logs its start-up lines and returns the middleware: a request that finds the bucket empty is
// answered 429 with "rate limited" and the chain stops. The limiter must not be null.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace tarnwick::http
