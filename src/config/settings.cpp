/*
 * Stores the scrape command-line options in process-wide objects and exposes them through
 * read-only accessors. RegisterSettingsOptions hands each option's storage to the parser, and the
 * accessors later read the same objects, so their values reflect whatever parsing wrote. Before
 * parsing, the values are an empty URI, insecure and extended metrics false, a ten-second timeout
 * and module check true.
 */
#include "config/settings.h"

#include <chrono>

namespace tarnwick::config {
namespace {

// Process-wide and never destroyed, like every option value.
std::string& scrapeUri() {
  // Initialisation of a function-local static runs once even when threads race to call it; both
  // registration and the accessor reach the same object through this function.
  static auto* uri = new std::string;
  return *uri;
}

bool& insecure() {
  static auto* flag = new bool(false);
  return *flag;
}

bool& extendedMetrics() {
  static auto* flag = new bool(false);
  return *flag;
}

util::Duration& scrapeTimeout() {
  static auto* timeout = new util::Duration(std::chrono::seconds(10));
  return *timeout;
}

bool& moduleCheck() {
  static auto* flag = new bool(true);
  return *flag;
}

}  // namespace

// The option names (underscores) and help texts ("Default: false." included) are the
// interface's: deliberate and fixed.
void RegisterSettingsOptions(cli::CommandLine& command_line) {
  command_line.Add({.name = "scrape_uri",
                    .short_form = 's',
                    .help = "Scrape URI",
                    .kind = cli::OptionKind::kText,
                    .target = &scrapeUri()});
  command_line.Add({.name = "insecure",
                    .help = "Ignore server certificate if using https, Default: false.",
                    .kind = cli::OptionKind::kSwitch,
                    .target = &insecure()});
  command_line.Add(
      {.name = "extended_metrics",
       .help = "Publish apache_up, the whole status page and self metrics, Default: false.",
       .kind = cli::OptionKind::kSwitch,
       .target = &extendedMetrics()});
  // The stored starting value and default_text both say ten seconds; keep them in step so the help
  // text matches what an unparsed run uses.
  command_line.Add({.name = "scrape_timeout",
                    .help = "Bound of one fetch of the status page",
                    .kind = cli::OptionKind::kDuration,
                    .default_text = "10s",
                    .target = &scrapeTimeout()});
  // Its storage starts true, unlike the other switches, so the check is on unless parsing changes
  // it.
  command_line.Add({.name = "module_check",
                    .help = "Check apachectl -M before each fetch, Default: true.",
                    .kind = cli::OptionKind::kSwitch,
                    .target = &moduleCheck()});
}

const std::string& ScrapeUriOption() { return scrapeUri(); }

bool InsecureOption() { return insecure(); }

bool ExtendedMetricsOption() { return extendedMetrics(); }

// Returns a copy taken at call time, not a reference.
util::Duration ScrapeTimeoutOption() { return scrapeTimeout(); }

bool ModuleCheckOption() { return moduleCheck(); }

}  // namespace tarnwick::config
