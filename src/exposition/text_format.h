// The text exposition format, version 0.0.4.
#pragma once

#include <string>

#include "exposition/metrics.pb.h"
#include "util/error.h"

namespace tarnwick::exposition {

// Appends one family: "# HELP" (when the family has a help text), "# TYPE", then a line per
// sample. Names that are not classic names are written quoted (inside the braces for sample
// lines), which only happens when the client allowed UTF-8 names. A family without name or
// metrics, of an unknown type, or whose metrics do not hold its type is refused with an error
// (what was appended before the fault stays).
// names_classic: the caller has found every name of the family (its own and its label names) to
// be a classic name, so the writer need not look at them again.
util::Error AppendTextFamily(std::string& out, const io::prometheus::client::MetricFamily& family,
                             bool names_classic = false);

}  // namespace tarnwick::exposition
