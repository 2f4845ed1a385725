// The answer on the metrics path: the middleware chain, then the exposition of the registry.
#pragma once

#include <vector>

#include "exposition/gatherer.h"
#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"

namespace tarnwick::http {

// Runs the middleware chain (a copy of `handlers`) on the calling io thread. When a middleware
// ends the request, its answer stands and no step is returned; otherwise the returned step
// gathers `registry` and writes the exposition, negotiated from the request's "Accept" and
// "Accept-Encoding", into writer. The step blocks, so the HTTP layer runs it off the io threads.
// registry must outlive the step; writer and request outlive it as every BlockingStep's do.
BlockingStep ServeMetricsEndpoint(exposition::Gatherer& registry,
                                  const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                                  const IncomingRequest& request);

}  // namespace tarnwick::http
