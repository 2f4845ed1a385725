// A gate every request passes before routing: authentication and the headers every answer
// carries.
#pragma once

#include "http/request.h"
#include "http/router.h"

namespace tarnwick::http {

// Implementations are shared by every io thread: both calls must be thread-safe.
class RequestGuard {
 public:
  virtual ~RequestGuard() = default;

  // Runs on the io thread before the router. Decided at once: returns an empty step, having
  // answered writer (status set) to refuse the request or left it untouched to let it through.
  // Otherwise returns the blocking rest of the decision (a password check), which the HTTP
  // layer runs on a thread of its own and which answers writer only to refuse.
  virtual BlockingStep Admit(const IncomingRequest& request, ResponseWriter& writer) = 0;

  // Runs on every answer of a request that reached Admit, just before it is sent.
  virtual void Finish(ResponseWriter& writer) = 0;
};

}  // namespace tarnwick::http
