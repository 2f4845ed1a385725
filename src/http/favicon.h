// The service's icon, a 32x32 ICO built into the program.
#pragma once

#include <string_view>

#include "http/request.h"

namespace tarnwick::http {

// The 4,286 bytes of the icon file; constant for the life of the process.
std::string_view FaviconBytes();

// "Content-Type: image/x-icon", the icon, status 200, whatever the method.
void ServeFavicon(ResponseWriter& writer, const IncomingRequest& request);

}  // namespace tarnwick::http
