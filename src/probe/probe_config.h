// The "probe:" block of the configuration file: named sets of scrape options and the targets a
// probe may reach.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "collector/scrape_options.h"
#include "probe/allow_list.h"
#include "util/error.h"
#include "yaml/document.h"

namespace tarnwick::probe {

struct ProbeConfig {
  // probe.modules.<name>: the keys of the "scrape:" block; module_check defaults to false, as
  // a probed Apache is rarely the one on this host.
  std::map<std::string, collector::ScrapeOptions> modules;
  AllowList allowed;  // probe.allowed_targets; missing or empty allows nothing
};

// The options a module starts from before its keys apply.
collector::ScrapeOptions ProbeModuleDefaults();

// Reads the probe block of a configuration document's root. nullopt when the root is not a
// mapping or has no "probe" key: then the service has no /probe at all. A "probe:" key with an
// empty value enables it with nothing allowed. Errors, one line each, name the key and line:
// an unknown key, a block, module or list of the wrong shape, a malformed pattern, and what
// collector::DecodeScrapeOptions refuses. Reads no file (ValidateProbeConfig does).
util::Result<std::optional<ProbeConfig>> DecodeProbeConfig(const yaml::Node& root);

// The same from a whole configuration text; a text that is not YAML, or has no document, gives
// nullopt: the service's own configuration reader reports that already.
util::Result<std::optional<ProbeConfig>> DecodeProbeConfigText(std::string_view text);

// DecodeProbeConfigText of the file at path. A file that cannot be read gives nullopt: the
// service's configuration reader has reported it already, and without a readable file there
// is no probe block to honour.
util::Result<std::optional<ProbeConfig>> LoadProbeConfigFile(const std::string& path);

// Every module through collector::ValidateScrapeOptions ("probe.modules.<name>"): files
// readable, keys matching certificates. Call at set-up.
util::Error ValidateProbeConfig(const ProbeConfig& config);

}  // namespace tarnwick::probe
