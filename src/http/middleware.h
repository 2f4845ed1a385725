// The middleware chain in front of the metrics endpoint: its per-request record and its runner.
#pragma once

#include <functional>
#include <vector>

#include "http/request.h"
#include "util/error.h"

namespace tarnwick::http {

struct Request;
// A middleware step. It ends the request early by setting error and answering (normally
// through Fail); the chain then stops.
using HandlerFunc = std::function<void(Request&)>;

// One request on the metrics path as the middleware sees it, owned by that request's task and
// dropped when its answer is built. The name is the interface's and deliberate: it is the
// chain's record of the exchange, while the request itself is the IncomingRequest it refers to.
struct Request {
  const IncomingRequest& request;
  ResponseWriter& writer;
  util::Error error;
  std::vector<HandlerFunc> handlers;  // the chain being run: a copy of the service's

  // "Content-Type: text/html", the status, and error's text as the whole body.
  void Fail(unsigned code);
};

// Runs chain.handlers in order on the calling thread. Returns false as soon as a middleware
// has set chain.error (that middleware has answered, or left an empty 200 to the HTTP layer),
// true when the chain ran to its end.
bool RunMiddleware(Request& chain);

}  // namespace tarnwick::http
