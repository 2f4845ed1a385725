// How long a probe's fetch may take.
#pragma once

#include <chrono>
#include <string_view>

namespace tarnwick::probe {

// Prometheus cuts a scrape at its own timeout, which it announces in this header; the probe
// ends half a second earlier so that its answer (apache_up 0 included) still arrives.
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
inline constexpr std::chrono::milliseconds kScrapeTimeoutMargin{500};

// The smaller of module_timeout and the header's seconds minus the margin. The header is
// ignored when absent (null), not a plain decimal number, or not positive. A header at or
// below the margin leaves nothing after it: then half the header's time is the bound, so the
// answer still beats Prometheus's deadline. Never below one millisecond.
std::chrono::milliseconds ProbeFetchBound(std::chrono::milliseconds module_timeout,
                                          const std::string_view* scrape_timeout_header);

}  // namespace tarnwick::probe
