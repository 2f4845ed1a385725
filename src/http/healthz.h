// The JSON health answer at "/healthz".
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "util/error.h"

namespace tarnwick::http {

// 200, "application/json", {"status":"ok","message":"<name> is running normally."} and a line
// break. Sets writer.on_write_error so that a failed send is logged with the request's method
// and path. Reentrant: it touches only its own arguments.
void ServeHealthz(std::string_view name, ResponseWriter& writer, const IncomingRequest& request);

// The health record, encoded as compact JSON with "status" then "message".
struct HealthzResponse {
  std::string Status;
  std::string Message;
};
util::Result<std::string> EncodeHealthzResponse(const HealthzResponse& response);

// Appends text as a JSON string (quotes included) with HTML-safe escaping: <, > and & become
// \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped, and invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// ServeHealthz with the encoder as a parameter, so that its failure branch (log, then 500) can
// be exercised: the built-in encoder cannot fail.
using HealthzEncoder = util::Result<std::string> (*)(const HealthzResponse&);
void ServeHealthzWith(HealthzEncoder encode, std::string_view name, ResponseWriter& writer,
                      const IncomingRequest& request);

}  // namespace tarnwick::http
