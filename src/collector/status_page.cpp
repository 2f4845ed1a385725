#include "collector/status_page.h"

#include <algorithm>
#include <array>

namespace tarnwick::collector {
namespace {

// Keys whose value Apache writes as text (dates, names, percentages); any value goes.
constexpr std::array<std::string_view, 9> kTextKeys = {
    "ServerVersion", "ServerMPM", "Server Built",    "CurrentTime", "RestartTime",
    "ServerUptime",  "CacheType", "CacheIndexUsage", "CacheUsage",
};

}  // namespace

bool ReadApacheTextLine(std::string_view key, std::optional<std::string_view> value,
                        StatusPage* page) {
  if (!value) {
    // mod_ssl heads its block with a bare title; an empty value loses its space ("ServerUptime:"
    // a second after a start).
    if (key == "TLSSessionCacheStatus") return true;
    if (!key.ends_with(':')) return false;
    key.remove_suffix(1);
    value = std::string_view();
  }
  if (std::find(kTextKeys.begin(), kTextKeys.end(), key) != kTextKeys.end()) {
    if (page && key == "ServerVersion") page->version = std::string(*value);
    if (page && key == "ServerMPM") page->mpm = std::string(*value);
    return true;
  }
  const std::optional<BalancerKey> balancer = ParseBalancerKey(key);
  if (!balancer || !IsBalancerTextLine(*balancer, *value)) return false;
  if (page) page->balancers.TextLine(*balancer, *value);
  return true;
}

void ReadApacheNumberLine(std::string_view key, std::string_view value_text, double value,
                          StatusPage& page) {
  if (key == "ServerVersion") page.version = std::string(value_text);
  if (key == "ServerMPM") page.mpm = std::string(value_text);
  if (!key.starts_with(kBalancerPrefix)) return;
  if (const std::optional<BalancerKey> balancer = ParseBalancerKey(key)) {
    if (balancer->field == "Sent" || balancer->field == "Rcvd") {
      page.balancers.TextLine(*balancer, value_text);
    } else {
      page.balancers.NumberLine(*balancer, value);
    }
  }
}

}  // namespace tarnwick::collector
