// The status line's reason phrases and which statuses may carry a body.
#pragma once

#include <string>

namespace tarnwick::http {

// The registered reason phrase of status; any other code is "status code N".
std::string ReasonPhrase(unsigned status);

// False for 1xx, 204 and 304, whose answers never carry a body (nor its length).
bool BodyAllowed(unsigned status);

}  // namespace tarnwick::http
