// Metric families in the four exposition formats.
#pragma once

#include <string>

#include "exposition/metrics.pb.h"
#include "exposition/negotiation.h"
#include "util/error.h"

namespace tarnwick::exposition {

// The family with every name that is not a classic name (family name, label names, the value
// of a "__name__" label) rewritten by the scheme; classic names and kAllowUtf8 change nothing.
io::prometheus::client::MetricFamily EscapeFamily(
    const io::prometheus::client::MetricFamily& family, EscapingScheme scheme);

// Appends one family in the chosen format: text 0.0.4; the length-delimited message (varint
// length, then the message; never escaped); the multi-line or one-line protobuf text, each
// followed by a line break. Fails only for a family the text format cannot express.
util::Error AppendFamily(std::string& out, const io::prometheus::client::MetricFamily& family,
                         const FormatChoice& choice);

}  // namespace tarnwick::exposition
