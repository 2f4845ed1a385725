/*
 * Turns the module's timeout and an optional scrape-timeout header into the fetch's deadline; the
 * header can only shorten the module's timeout, and the result is never below one millisecond.
 */
#include "probe/fetch_bound.h"

#include <algorithm>
#include <cmath>

#include "util/number.h"

namespace tarnwick::probe {

std::chrono::milliseconds ProbeFetchBound(std::chrono::milliseconds module_timeout,
                                          const std::string_view* scrape_timeout_header) {
  using std::chrono::milliseconds;
  milliseconds bound = module_timeout;
  double seconds = 0;
  if (scrape_timeout_header != nullptr && util::TryParseFloat(*scrape_timeout_header, seconds) &&
      std::isfinite(seconds) && seconds > 0) {
    // Capped before converting so a huge value cannot overflow the count.
    const double header_ms = std::min(seconds * 1000.0, 1e12);
    const double margin_ms = static_cast<double>(kScrapeTimeoutMargin.count());
    // For a header of 10, 10000 - 500 gives 9500 ms; for 0.4, the 400 ms is not above the 500 ms
    // margin, so the bound is 200 ms.
    const double allowed_ms = header_ms > margin_ms ? header_ms - margin_ms : header_ms / 2;
    bound = std::min(bound, milliseconds(static_cast<int64_t>(allowed_ms)));
  }
  return std::max(bound, milliseconds(1));
}

}  // namespace tarnwick::probe
