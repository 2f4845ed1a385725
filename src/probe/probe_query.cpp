/*
 * Parses a probe request's raw query string into a ProbeQuery. ParseProbeQuery cuts pairs off the
 * front at each "&", decodes each name and value through decodeComponent, and keeps only target
 * and module, refusing repeats. decodeComponent does the form decoding and fails on the first bad
 * escape, so a single error ends the whole parse.
 */
#include "probe/probe_query.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/hex.h"
#include "util/quote.h"

namespace tarnwick::probe {
namespace {

util::Result<std::string> decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A "%" near the end has fewer than two digits after it; -1 stands for a missing digit so it
      // fails the check below, e.g. "a%4" reports "%4".
      const int high = i + 1 < text.size() ? util::HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? util::HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        // Only the escape itself is quoted: the rest may be long or binary.
        return util::Error(
            fmt::format("invalid escape {} in the query string",
                        util::Quote(text.substr(i, std::min<size_t>(3, text.size() - i)))));
      }
      // "%41" gives 4 * 16 + 1 = 65, and i then skips past both digits.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

}  // namespace

util::Result<ProbeQuery> ParseProbeQuery(std::string_view query) {
  ProbeQuery parsed;
  bool have_target = false;
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Empty pairs, from "&&" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    util::Result<std::string> name = decodeComponent(pair.substr(0, equals));
    if (!name.ok()) return name.error();
    util::Result<std::string> value = decodeComponent(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!value.ok()) return value.error();
    if (*name == "target") {
      // The repeat is detected with have_target, not with an empty target, so "target=&target=x"
      // is refused as given twice.
      if (have_target) return util::Error("the \"target\" parameter is given more than once");
      have_target = true;
      parsed.target = std::move(*value);
    } else if (*name == "module") {
      if (parsed.module) return util::Error("the \"module\" parameter is given more than once");
      if (value->empty()) return util::Error("the \"module\" parameter is empty");
      parsed.module = std::move(*value);
    }
  }
  if (!have_target) return util::Error("the \"target\" parameter is missing");
  if (parsed.target.empty()) return util::Error("the \"target\" parameter is empty");
  return parsed;
}

}  // namespace tarnwick::probe
