// The "probe:" block of the configuration file: named sets of scrape options and the targets a
// probe may reach.
#pragma once

#include <map>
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

// Applies the value of the configuration file's "probe" key to config. An empty value
// enables the endpoint with nothing allowed. Errors, one line each, name the key and line: an
// unknown key, a block, module or list of the wrong shape, a malformed pattern, and what
// collector::DecodeScrapeOptions refuses. Reads no file (ValidateProbeConfig does).
util::Error DecodeProbeBlock(const yaml::Node& block, ProbeConfig& config);

// Every module through collector::ValidateScrapeOptions ("probe.modules.<name>"): files
// readable, keys matching certificates. Call at set-up.
util::Error ValidateProbeConfig(const ProbeConfig& config);

}  // namespace tarnwick::probe
