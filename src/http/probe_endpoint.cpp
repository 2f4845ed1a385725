/*
 * Handles /probe requests. After the middleware chain, it parses the query, looks up the module,
 * then parses and allow-checks the target, answering each failure on the spot with 400 or 403. A
 * request that passes gets its own copy of the module's scrape options with a bounded timeout. It
 * is then handed to DeferSharedCollection under a key built from module and target, with a gather
 * function that calls ProbeService::Collect.
 */
#include "http/probe_endpoint.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "http/metrics_endpoint.h"
#include "probe/fetch_bound.h"
#include "probe/probe_query.h"
#include "probe/probe_target.h"
#include "util/quote.h"

namespace tarnwick::http {

BlockingStep ServeProbe(const probe::ProbeService& probes, exposition::ScrapeCoalescer& scrapes,
                        const std::vector<HandlerFunc>& handlers, ResponseWriter& writer,
                        const IncomingRequest& request) {
  Request chain{request, writer, {}, handlers};
  if (!RunMiddleware(chain)) return {};
  util::Result<probe::ProbeQuery> query = probe::ParseProbeQuery(request.query);
  if (!query.ok()) {
    WriteStandardError(writer, "400 Bad Request: " + query.error().message(), 400);
    return {};
  }
  const collector::ScrapeOptions* module = probes.Module(query->module);
  if (module == nullptr) {
    WriteStandardError(writer,
                       fmt::format("400 Bad Request: unknown module {}",
                                   util::Quote(query->module->substr(0, 100))),
                       400);
    return {};
  }
  util::Result<probe::ProbeTarget> target = probe::ParseProbeTarget(query->target);
  if (!target.ok()) {
    WriteStandardError(writer, "400 Bad Request: " + target.error().message(), 400);
    return {};
  }
  if (!probes.Allowed().Allows(*target)) {
    WriteStandardError(writer,
                       fmt::format("403 Forbidden: target {} is not in probe.allowed_targets",
                                   probe::HostPort(*target)),
                       403);
    return {};
  }
  // A copy, so lowering the timeout for this request leaves the module's shared options as they
  // were.
  collector::ScrapeOptions options = *module;
  // FirstHeader gives null when the scrape-timeout header is absent.
  options.timeout =
      probe::ProbeFetchBound(options.timeout, request.FirstHeader(probe::kScrapeTimeoutHeader));
  // NUL cannot occur in a metrics path, so no probe key equals the metrics path's. The module
  // and the address decide what is collected; probes that share them share the collection.
  std::string key("\0probe\0", 7);
  // A missing module adds nothing, giving the same key as an empty module name.
  key += query->module.value_or("");
  key.push_back('\0');
  key += target->url;
  // target and options move into the gather function, so they live as long as it does; probes is
  // held by reference.
  DeferSharedCollection(
      scrapes, key,
      [&probes, target = std::move(*target), options = std::move(options)](
          util::CancelToken* cancel) { return probes.Collect(target, options, cancel); },
      writer, request);
  return {};
}

}  // namespace tarnwick::http
