/*
 * Runs the metrics path's middleware steps in order and writes the HTML error answer a step uses
 * to end the chain.
 */
#include "http/middleware.h"

namespace tarnwick::http {

void Request::Fail(unsigned code) {
  writer.SetHeader("Content-Type", "text/html");
  writer.WriteHeader(code);
  writer.body.append(error.message());
}

bool RunMiddleware(Request& chain) {
  for (const HandlerFunc& step : chain.handlers) {
    step(chain);
    if (chain.error) return false;
  }
  return true;
}

}  // namespace tarnwick::http
