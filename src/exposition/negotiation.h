// Choosing the exposition format and the compression from the request headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exposition/names.h"

namespace tarnwick::exposition {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct FormatChoice {
  Format format = Format::kText;
  EscapingScheme escaping = EscapingScheme::kUnderscores;
};

// From the first "Accept" line (null when the request has none). Never fails: whatever the
// header holds, the answer is one of the four formats, text 0.0.4 by default.
FormatChoice NegotiateFormat(const std::string* accept_first_line);

// The Content-Type of a choice, ending in "; escaping=<scheme>".
std::string ContentType(const FormatChoice& choice);

enum class Compression { kIdentity, kGzip, kZstd };

// From every "Accept-Encoding" line, in request order. Tokens are compared with letter case.
Compression NegotiateCompression(const std::vector<std::string_view>& accept_encoding_lines);

}  // namespace tarnwick::exposition
