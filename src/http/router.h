// The service's path router: which handler answers a request, or the router's own answer
// (redirect, 400, 404). Free of sockets so every rule can be tested as a table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/error.h"

namespace tarnwick::http {

// Work a handler hands back when its answer needs blocking work (a scrape). The HTTP layer runs
// it on a thread of its own, never on an io thread, and sends the answer when it returns. It
// may use the writer and request it was made for: both outlive it.
using BlockingStep = std::function<void()>;

// A route's handler. It runs on an io thread and must not block: it either answers completely
// and returns an empty step, or returns the blocking rest of its work.
using RouteHandler = std::function<BlockingStep(ResponseWriter&, const IncomingRequest&)>;

// A handler that never blocks.
RouteHandler Immediate(std::function<void(ResponseWriter&, const IncomingRequest&)> serve);

// Splits a request target into request.path and request.query. Accepted forms: "*", an
// absolute path ("/a/b?q"), an absolute URL ("http://host/a?q", whose path may be empty), and
// for CONNECT an authority ("host:443", empty path). Anything else is a malformed request.
util::Error ParseTarget(std::string_view method, std::string_view target, IncomingRequest& request);

// Go's path.Clean: one slash between segments, "." and ".." resolved, no trailing slash except
// for "/", "" for "." → "/" only when rooted.
std::string CleanPath(std::string_view path);

// The request path as the router compares it: leading slash added, cleaned, the trailing slash
// kept ("" → "/").
std::string CleanRequestPath(std::string_view path);

class RequestGuard;

// Built once at set-up, then only read: Route may be called from any number of threads.
//
// Patterns without a trailing slash match one path exactly; patterns ending in "/" match their
// whole subtree, the longest one winning, and an exact match beats every subtree. Matching
// compares the percent-decoded path and ignores the host. Methods are not looked at.
class Router {
 public:
  // Fails for an empty pattern or one already registered; the router is then unchanged.
  util::Error Handle(std::string pattern, RouteHandler handler);

  // The handler that answers this request, or nullptr when the router has answered it in
  // `answer` itself: 400 for the target "*" (with "Connection: close" from HTTP/1.1 on) or
  // a malformed path, 301 to the cleaned path or to the subtree's slash form (query kept),
  // 404 when nothing matches (an empty CONNECT path).
  const RouteHandler* Route(const IncomingRequest& request, ResponseWriter& answer) const;

  // The gate the HTTP layer passes every request through before Route (see RequestGuard);
  // none by default.
  void SetGuard(std::shared_ptr<RequestGuard> guard) { guard_ = std::move(guard); }
  RequestGuard* Guard() const { return guard_.get(); }

 private:
  struct Entry {
    std::string pattern;
    RouteHandler handler;
  };
  const Entry* match(const std::string& path) const;
  bool shouldRedirectToSlash(const std::string& path) const;

  std::map<std::string, Entry, std::less<>> exact_;  // every pattern
  std::vector<const Entry*> subtrees_;               // patterns ending in "/", longest first
  std::shared_ptr<RequestGuard> guard_;
};

}  // namespace tarnwick::http
