// Metric and label name rules shared by the gather and the encoders.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::exposition {

enum class EscapingScheme { kAllowUtf8, kUnderscores, kDots, kValues };

bool IsValidUtf8(std::string_view text);

// The classic name rule: [a-zA-Z_:][a-zA-Z0-9_:]*, non-empty.
bool IsValidClassicName(std::string_view name);

// The rule names are held to when gathered: non-empty, valid UTF-8.
inline bool IsValidMetricName(std::string_view name) { return !name.empty() && IsValidUtf8(name); }
// Label names additionally must not start with "__" (reserved for Prometheus itself).
inline bool IsValidLabelName(std::string_view name) {
  return IsValidMetricName(name) && !name.starts_with("__");
}

// Rewrites a name into classic characters by the scheme; kAllowUtf8 changes nothing.
// Callers apply it only to names that are not classic (dots escaping would otherwise double
// every underscore of a classic name).
std::string EscapeName(std::string_view name, EscapingScheme scheme);

std::string_view EscapingSchemeName(EscapingScheme scheme);

}  // namespace tarnwick::exposition
