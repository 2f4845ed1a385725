// The answer on the metrics path: the middleware chain, then the exposition of a collection that
// concurrent scrapes of the same target share.
#pragma once

#include <string>
#include <vector>

#include "exposition/scrape_coalescer.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"

namespace tarnwick::http {

// Sets writer.deferred so that the scrape joins the collection of key in flight or starts one
// running gather (null: the coalescer's gatherer), then encodes the result for its own
// "Accept" and "Accept-Encoding". 503 at once past the
// cap of collections in flight. Lifetimes as ServeMetricsEndpoint's.
void DeferSharedCollection(exposition::ScrapeCoalescer& scrapes, const std::string& key,
                           exposition::ScrapeCoalescer::Gather gather, ResponseWriter& writer,
                           const IncomingRequest& request);

// Runs the middleware chain (a copy of `handlers`) on the calling io thread. When a middleware
// ends the request, its answer stands. Otherwise the scrape joins the collection of `target` in
// flight or starts one, as a deferred step set on writer (no blocking step is returned, and no
// thread waits): each scrape encodes the shared result for its own "Accept" and
// "Accept-Encoding". Past the cap of collections in flight the answer is 503 at once.
// scrapes must outlive the step; writer and request outlive it as every deferred step's do.
BlockingStep ServeMetricsEndpoint(exposition::ScrapeCoalescer& scrapes, const std::string& target,
                                  const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                                  const IncomingRequest& request);

}  // namespace tarnwick::http
