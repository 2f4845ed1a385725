#include "http/metrics_endpoint.h"

#include <string>
#include <string_view>
#include <utility>

#include "exposition/serve_metrics.h"

namespace tarnwick::http {

BlockingStep ServeMetricsEndpoint(exposition::PrometheusRegistry& registry,
                                  const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                                  const IncomingRequest& request) {
  Request chain{request, writer, {}, handlers};
  if (!RunMiddleware(chain)) return {};
  return [&registry, &writer, &request] {
    const std::string_view* accept_view = request.FirstHeader("Accept");
    const std::string accept = accept_view ? std::string(*accept_view) : std::string();
    exposition::HttpAnswer answer = exposition::ServeMetrics(
        registry, accept_view ? &accept : nullptr, request.HeaderValues("Accept-Encoding"));
    for (auto& header : answer.headers) writer.headers.push_back(std::move(header));
    writer.WriteHeader(answer.status);
    writer.body.append(answer.body);
  };
}

}  // namespace tarnwick::http
