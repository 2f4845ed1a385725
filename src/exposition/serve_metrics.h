// The metrics answer: gather, negotiate, encode, compress.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exposition/gatherer.h"

namespace tarnwick::exposition {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Blocking (the gather runs the collectors, the first on the calling thread): never call on an
// io thread.
// accept_first_line: the request's first "Accept" line, or null when it has none.
// accept_encoding_lines: every "Accept-Encoding" line, in request order.
HttpAnswer ServeMetrics(Gatherer& gatherer, const std::string* accept_first_line,
                        const std::vector<std::string_view>& accept_encoding_lines);

// The answer for a gather already made (one shared by several scrapes): 500 with the error, or
// the families in the negotiated format and compression. Never blocks.
HttpAnswer EncodeMetrics(const GatherResult& gathered, const std::string* accept_first_line,
                         const std::vector<std::string_view>& accept_encoding_lines);

}  // namespace tarnwick::exposition
