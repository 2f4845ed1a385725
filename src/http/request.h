// What a handler sees of one HTTP exchange: the request as received and the answer being built,
// free of the HTTP library so that every handler can be tested without sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::http {

// Header names compare without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b);

// The incoming request as the HTTP layer delivered it (not to be confused with `Request`, the
// middleware's record of one metrics request, in http/middleware.h). Header names keep their case
// as sent; lookups ignore case.
struct IncomingRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the path part of target (not decoded)
  std::string query;   // after "?", without it
  unsigned version = 11;
  // Name and value of every field, in order. The HTTP layer points them into its parser's own
  // copy of the header block, which lives until the answer has been built: a handler that keeps
  // a value longer copies it.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The first line of the header with this name, or nullptr.
  const std::string_view* FirstHeader(std::string_view name) const;
  // Every line of the header with this name, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

// The rest of a handler's work when its answer comes from work shared with other requests (a
// scrape that joins a collection in flight). The HTTP layer calls it on the io thread and sends
// the answer once it has called done (exactly once, from any thread); waiting holds no thread.
// client_left is tripped when the client closes its connection meanwhile; the answer is then
// not sent. The writer and request the handler was given outlive the call to done.
using DeferredStep =
    std::function<void(std::shared_ptr<util::CancelToken> client_left, std::function<void()> done)>;

// The answer being built. Status 0 means "not set": the HTTP layer sends 200.
struct ResponseWriter {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Called by the HTTP layer when sending this answer failed (the client went away).
  std::function<void(const util::Error&)> on_write_error;
  // Set by a handler that returns no blocking step but finishes later (see DeferredStep).
  DeferredStep deferred;

  void SetHeader(std::string_view name, std::string_view value);  // replaces every line
  void DelHeader(std::string_view name);
  const std::string* Header(std::string_view name) const;
  void WriteHeader(unsigned code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view bytes) {
    if (status == 0) status = 200;
    body.append(bytes);
  }
};

// The standard error reply: status, "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and the text with a line break.
void WriteStandardError(ResponseWriter& writer, std::string_view text, unsigned code);
inline void WriteNotFound(ResponseWriter& writer) {
  WriteStandardError(writer, "404 page not found", 404);
}

}  // namespace tarnwick::http
