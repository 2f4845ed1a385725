#include "http/metrics_endpoint.h"

#include <utility>

#include "exposition/serve_metrics.h"

namespace tarnwick::http {

BlockingStep ServeMetricsEndpoint(exposition::Gatherer& registry,
                                  const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                                  const IncomingRequest& request) {
  Request chain{request, writer, {}, handlers};
  if (!RunMiddleware(chain)) return {};
  return [&registry, &writer, &request] {
    exposition::HttpAnswer answer = exposition::ServeMetrics(
        registry, request.FirstHeader("Accept"), request.HeaderValues("Accept-Encoding"));
    for (auto& header : answer.headers) writer.headers.push_back(std::move(header));
    writer.WriteHeader(answer.status);
    writer.body.append(answer.body);
  };
}

}  // namespace tarnwick::http
