// The scrape settings: the status page to scrape and whether to check its certificate.
#pragma once

#include <string>

#include "config/command_line.h"

namespace tarnwick::config {

// Read from the configuration file by Unpack; set-up then applies the command line over it.
// Written only during set-up, read afterwards by any thread without a lock.
struct Settings {
  std::string ScrapeUri;         // "scrape_uri"
  bool Insecure = false;         // "insecure"
  bool ExtendedMetrics = false;  // "extended_metrics"
};

// --scrape_uri (-s), --insecure and --extended_metrics, in that order.
void RegisterSettingsOptions(CommandLine& command_line);

// The options' values after parsing: empty and false when not given. Whether an option was
// given at all is DefaultCommandLine().Given("scrape_uri") / Given("insecure") /
// Given("extended_metrics").
const std::string& ScrapeUriOption();
bool InsecureOption();
bool ExtendedMetricsOption();

}  // namespace tarnwick::config
