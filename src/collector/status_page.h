// The lines of Apache's status page that are text rather than numbers: which ones Apache writes
// itself, and what the extended metrics read from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collector/proxy_balancer.h"

namespace tarnwick::collector {

// What the extended metrics need beyond the numbers: filled by a StatusParser given one.
// A later line replaces an earlier one, as for numbers.
struct StatusPage {
  std::optional<std::string> version;  // ServerVersion
  std::optional<std::string> mpm;      // ServerMPM
  BalancerTable balancers;
};

// Whether a line that is not "key: number" is one of the text lines Apache 2.4 writes itself
// (ServerVersion, ServerMPM, Server Built, CurrentTime, RestartTime, ServerUptime, the
// TLSSessionCacheStatus block of mod_ssl, the lines of mod_proxy_balancer), which are no
// parse failures. key and value are the line split at the first ": " (value trimmed); a line
// without ": " comes whole as key with no value. When page is given the line is read into it.
// The bare host-name first line and the Scoreboard line are the parser's own concern.
bool ReadApacheTextLine(std::string_view key, std::optional<std::string_view> value,
                        StatusPage* page);

// A "key: number" line, for the extended metrics: balancer counts and sizes, and a version
// or module name that happens to read as a number.
void ReadApacheNumberLine(std::string_view key, std::string_view value_text, double value,
                          StatusPage& page);

}  // namespace tarnwick::collector
