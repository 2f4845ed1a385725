/*
 * Decodes the parsed YAML of the probe block into a ProbeConfig. DecodeProbeBlock walks the
 * block's key and value pairs and passes modules and allowed_targets to their own decoders. Those
 * decoders write into the same config as they go, so a later failure can leave earlier keys
 * applied. The errors built here go through at(), which puts the key path and the node's line in
 * front. ValidateProbeConfig is a separate, later pass over the decoded modules.
 */
#include "probe/probe_config.h"

#include <fmt/format.h>

#include <vector>

#include "util/quote.h"

namespace tarnwick::probe {
namespace {

using yaml::Node;

util::Error at(const Node& node, std::string_view where, std::string_view problem) {
  return util::Error(fmt::format("{}: line {}: {}", where, node.line, problem));
}

util::Error decodeModules(const Node& modules, ProbeConfig& config) {
  if (modules.kind == Node::Kind::kNull) return {};
  if (modules.kind != Node::Kind::kMapping) {
    return at(modules, "probe.modules", "expected a mapping of module names to options");
  }
  // A mapping's children alternate key and value; i + 1 < size stops before a trailing key with no
  // value, so an odd count never indexes past the end.
  for (size_t i = 0; i + 1 < modules.children.size(); i += 2) {
    const Node& key = *modules.children[i];
    const Node& value = *modules.children[i + 1];
    if (key.kind != Node::Kind::kScalar || key.value.empty()) {
      return at(key, "probe.modules", "a module name must be a non-empty text");
    }
    const std::string where = "probe.modules." + key.value;
    // Each module starts from the probe defaults, so a name whose value is null gets the defaults
    // alone, with module_check off.
    collector::ScrapeOptions options = ProbeModuleDefaults();
    if (value.kind == Node::Kind::kMapping) {
      if (util::Error error = collector::DecodeScrapeOptions(value, where, options)) return error;
    } else if (value.kind != Node::Kind::kNull) {
      return at(key, where, "expected a mapping of scrape options");
    }
    // A repeated name: the later one wins, as for every other key of the file.
    config.modules.insert_or_assign(key.value, std::move(options));
  }
  return {};
}

util::Error decodeAllowed(const Node& list, ProbeConfig& config) {
  if (list.kind == Node::Kind::kNull) return {};
  if (list.kind != Node::Kind::kSequence) {
    return at(list, "probe.allowed_targets", "expected a list of host:port patterns");
  }
  std::vector<std::string> patterns;
  for (const Node* item : list.children) {
    if (item->kind != Node::Kind::kScalar) {
      return at(*item, "probe.allowed_targets", "each pattern must be a text");
    }
    patterns.push_back(item->value);
  }
  // The whole list is parsed at once, so config.allowed is replaced only when every pattern parses
  // and otherwise keeps what it had.
  util::Result<AllowList> allowed = AllowList::Parse(patterns);
  if (!allowed.ok()) return allowed.error();
  config.allowed = std::move(*allowed);
  return {};
}

}  // namespace

collector::ScrapeOptions ProbeModuleDefaults() {
  collector::ScrapeOptions options;
  options.module_check = false;
  return options;
}

util::Error DecodeProbeBlock(const Node& block, ProbeConfig& config) {
  if (block.kind == Node::Kind::kNull) return {};
  if (block.kind != Node::Kind::kMapping) {
    return at(block, "probe", "expected a mapping with modules and allowed_targets");
  }
  for (size_t i = 0; i + 1 < block.children.size(); i += 2) {
    const Node& key = *block.children[i];
    const Node& value = *block.children[i + 1];
    util::Error error;
    if (key.kind == Node::Kind::kScalar && key.value == "modules") {
      error = decodeModules(value, config);
    } else if (key.kind == Node::Kind::kScalar && key.value == "allowed_targets") {
      error = decodeAllowed(value, config);
    } else {
      // A key that is not a scalar also lands here, because its kind fails both tests above.
      error = at(key, "probe", fmt::format("unknown key {}", util::Quote(key.value)));
    }
    if (error) return error;
  }
  return {};
}

util::Error ValidateProbeConfig(const ProbeConfig& config) {
  // Stops at the first module that fails; the map is sorted, so modules are checked in name order.
  for (const auto& [name, options] : config.modules) {
    if (util::Error error = collector::ValidateScrapeOptions(options, "probe.modules." + name)) {
      return error;
    }
  }
  return {};
}

}  // namespace tarnwick::probe
