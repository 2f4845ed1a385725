// The query string of a probe request: which target, through which module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::probe {

struct ProbeQuery {
  std::string target;                 // percent-decoded, as the client wrote it
  std::optional<std::string> module;  // absent: the module named "default"
};

// Splits query (the part after "?", not decoded) on "&", decodes names and values the way an
// HTML form encodes them ("+" is a space, "%XX" a byte) and picks "target" and "module"; other
// names are ignored so that a relabelling may add parameters of its own. Errors, each one line
// fit for a 400 answer: a malformed escape, no target (or an empty one), a target or module
// given twice, an empty module name.
util::Result<ProbeQuery> ParseProbeQuery(std::string_view query);

}  // namespace tarnwick::probe
