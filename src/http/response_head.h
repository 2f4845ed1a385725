// The bytes the server writes ahead of a body: status line and header fields.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace tarnwick::http {

// The head of the answer to request as writer built it: the status line in the request's
// version (at most 1.1; status 0 is 200), the handler's fields except the framing ones
// (Content-Length, Connection, Transfer-Encoding), a Date unless the handler set one, the
// body's length where the status allows a body (for HEAD only when the handler wrote one), and
// "Connection" where keep_alive differs from the version's default.
std::string ResponseHead(const IncomingRequest& request, const ResponseWriter& writer,
                         bool keep_alive);

// True when the answer to request carries writer's body bytes.
bool SendsBody(const IncomingRequest& request, const ResponseWriter& writer);

// A whole HTTP/1.1 error answer, "Connection: close", whose plain-text body repeats the status
// line's text ("400 Bad Request"). For requests the parser refused: nothing else is known.
std::string ErrorAnswer(std::string_view status_text);

}  // namespace tarnwick::http
