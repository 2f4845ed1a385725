// The answer on /probe: one target's metrics, through a module, for Prometheus's multi-target
// pattern.
#pragma once

#include <string_view>
#include <vector>

#include "exposition/scrape_coalescer.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"
#include "probe/probe_service.h"

namespace tarnwick::http {

inline constexpr std::string_view kProbePath = "/probe";

// Runs the middleware chain (as the metrics path does), then judges the request on the io
// thread, which costs no connection: 400 for a query, module or target that cannot be used,
// 403 for a target the allow-list does not admit, each with a one-line reason. Otherwise the
// probe joins the collection of the same module and target in flight, or starts one on a
// thread of its own (deferred, as ServeMetricsEndpoint), bounded by ProbeFetchBound. probes
// and scrapes must outlive the step.
BlockingStep ServeProbe(const probe::ProbeService& probes, exposition::ScrapeCoalescer& scrapes,
                        const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                        const IncomingRequest& request);

}  // namespace tarnwick::http
