// The scrape settings (the status page to scrape, whether to check its certificate) and the two
// command-line options that override them.
#pragma once

#include <string>

#include "cli/command_line.h"
#include "util/duration.h"

namespace tarnwick::config {

// The scrape settings. The Server holds them as ExporterConfig, a member name the interface
// fixes although this record is not the exporter Config. Type, field names and YAML keys are
// deliberate and fixed. Unlike Config there is no defaults record: an empty address and false.
//
// Read from the configuration file by Unpack; set-up then applies the command line over it.
// Written only during set-up, read afterwards by any thread without a lock.
struct Settings {
  std::string ScrapeUri;         // "scrape_uri"
  bool Insecure = false;         // "insecure"
  bool ExtendedMetrics = false;  // "extended_metrics"
};

// --scrape_uri (-s), --insecure, --extended_metrics, --scrape_timeout and --module_check, in
// that order. The last two override the file's "scrape:" block when given.
void RegisterSettingsOptions(cli::CommandLine& command_line);

// The options' values after parsing: empty and false when not given. Whether an option was
// given at all is cli::DefaultCommandLine().Given("scrape_uri") / Given("insecure") /
// Given("extended_metrics") / Given("scrape_timeout") / Given("module_check").
const std::string& ScrapeUriOption();
bool InsecureOption();
bool ExtendedMetricsOption();
util::Duration ScrapeTimeoutOption();
bool ModuleCheckOption();

}  // namespace tarnwick::config
