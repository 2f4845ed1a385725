// The check a scrape address must pass before it is used.
#pragma once

#include <string_view>

#include "util/error.h"

namespace tarnwick::config {

// Accepts an absolute request URI or an absolute path whose scheme, in lower case, is "http"
// or "https". Errors: "invalid URI format: " wrapping the parse error (for example
// `parse "foo": invalid URI for request`), or "unsupported scheme: <scheme>" (the scheme in
// lower case, empty for a path).
util::Error ValidateURI(std::string_view uri);

}  // namespace tarnwick::config
