// A probe's query string, its target and the allow-list. Invariants: every refusal is one line
// and never quotes an address that holds an "@"; an accepted target is an http(s)
// address with a host and a port in range, free of white space and control bytes, and its
// host:port reads back the same; a target is always allowed by its own host:port and never by
// an empty list. When the query holds a "pattern" parameter, it is read as an allow-list
// pattern and matched against the target, which must end (the glob is linear).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "probe/allow_list.h"
#include "probe/probe_query.h"
#include "probe/probe_target.h"

namespace tarnwick::fuzz {
namespace {

void CheckOneLine(const util::Error& error) {
  Check(error.message().find('\n') == std::string::npos, "a refusal of more than one line",
        error.message());
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // "query\npattern": the second line, when present, is read as an allow-list pattern.
  const size_t newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);
  util::Result<probe::ProbeQuery> parsed = probe::ParseProbeQuery(query);
  if (!parsed.ok()) {
    CheckOneLine(parsed.error());
    return 0;
  }
  Check(!parsed->target.empty(), "an empty target accepted");

  util::Result<probe::ProbeTarget> target = probe::ParseProbeTarget(parsed->target);
  if (!target.ok()) {
    CheckOneLine(target.error());
    // What stands before an "@" may be a password: a refusal of such a target never quotes
    // it. (Looking for that text in the message instead mistakes the message's own words for
    // an echo: "hite space or cont@..." is inside "white space or control bytes".)
    if (parsed->target.find('@') != std::string::npos) {
      Check(target.error().message().starts_with("invalid target: "),
            "a refusal quotes a target that holds \"@\"", target.error().message());
    }
    return 0;
  }
  const probe::ProbeTarget& t = *target;
  Check(t.url.starts_with("http://") || t.url.starts_with("https://"), "not an http(s) address",
        t.url);
  Check(!t.host.empty() && t.port >= 1, "no host or port", t.url);
  for (char c : t.url) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte > 0x20 && byte != 0x7F, "white space or a control byte in the address", t.url);
  }
  const std::string host_port = probe::HostPort(t);
  util::Result<probe::ProbeTarget> again = probe::ParseProbeTarget(host_port);
  Check(again.ok() && again->host == t.host && again->port == t.port,
        "host:port does not read back the same", host_port);

  Check(!probe::AllowList().Allows(t), "an empty list allowed a target", host_port);
  util::Result<probe::AllowList> own = probe::AllowList::Parse({host_port});
  Check(own.ok() && own->Allows(t), "a target is not allowed by its own host:port", host_port);

  if (newline != std::string_view::npos) {
    util::Result<probe::AllowList> list =
        probe::AllowList::Parse({std::string(input.substr(newline + 1))});
    if (list.ok()) {
      (void)list->Allows(t);
    } else {
      CheckOneLine(list.error());
    }
  }
  return 0;
}
