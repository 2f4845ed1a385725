/*
 * Answers metrics scrapes by attaching them to a collection shared through a ScrapeCoalescer.
 * ServeMetricsEndpoint runs the middleware chain and, if it passes, DeferSharedCollection installs
 * writer.deferred. The HTTP layer later calls that step with a cancellation token and a done
 * callback. The step then joins or starts the collection under key, and its deliver callback
 * encodes the gathered result for this request or writes a 503, calling done on each of its paths.
 */
#include "http/metrics_endpoint.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "exposition/serve_metrics.h"

namespace tarnwick::http {

void DeferSharedCollection(exposition::ScrapeCoalescer& scrapes, const std::string& key,
                           exposition::ScrapeCoalescer::Gather gather, ResponseWriter& writer,
                           const IncomingRequest& request) {
  // key is copied into the step because a caller's key may be a local string that is gone before
  // the step runs; scrapes, writer and request are held by reference.
  writer.deferred = [&scrapes, key, gather = std::move(gather), &writer, &request](
                        std::shared_ptr<util::CancelToken> client_left,
                        std::function<void()> done) {
    // client_left and done are copied because deliver may run after this step has returned.
    auto deliver = [&writer, &request, client_left,
                    done](const exposition::GatherResult* gathered) {
      // A null result means no collection was made; the 503 is skipped when the client has already
      // gone, since that answer would not be sent.
      if (gathered != nullptr) {
        const std::string_view* accept_view = request.FirstHeader("Accept");
        // A present but empty Accept gives a pointer to "", while an absent one gives nullptr, so
        // EncodeMetrics can tell the two apart.
        const std::string accept = accept_view ? std::string(*accept_view) : std::string();
        exposition::HttpAnswer answer = exposition::EncodeMetrics(
            *gathered, accept_view ? &accept : nullptr, request.HeaderValues("Accept-Encoding"));
        // Appended rather than set, so headers already on the writer stay alongside the encoder's.
        for (auto& header : answer.headers) writer.headers.push_back(std::move(header));
        writer.WriteHeader(answer.status);
        writer.body.append(answer.body);
      } else if (!client_left->Cancelled()) {
        WriteStandardError(writer, "503 Service Unavailable: cannot start a collection", 503);
      }
      done();
    };
    // Only a refusal is answered here; a joined or started collection answers later through
    // deliver.
    if (scrapes.Join(key, client_left, std::move(deliver), gather) ==
        exposition::ScrapeCoalescer::Joined::kRefused) {
      WriteStandardError(
          writer,
          fmt::format("503 Service Unavailable: {} collections already in flight, try again later",
                      scrapes.max_collections()),
          503);
      done();
    }
  };
}

BlockingStep ServeMetricsEndpoint(exposition::ScrapeCoalescer& scrapes, const std::string& target,
                                  const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                                  const IncomingRequest& request) {
  Request chain{request, writer, {}, handlers};
  if (!RunMiddleware(chain)) return {};
  // Passing null for gather selects the coalescer's own gatherer.
  DeferSharedCollection(scrapes, target, nullptr, writer, request);
  return {};
}

}  // namespace tarnwick::http
