// Process entry: registrations in their fixed order, then the service.
#include <cstdlib>

#include "cli/command_line.h"
#include "cli/version.h"
#include "collector/httpd_collector.h"
#include "config/exporter_config.h"
#include "config/settings.h"
#include "http/ratelimit_middleware.h"
#include "server/run.h"
#include "server/server.h"
#include "webconfig/option.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  // Options register module by module, in this order, before anything is parsed; the
  // parser's built-in options exist from its construction.
  cli::CommandLine& command_line = cli::DefaultCommandLine();
  command_line.SetArguments(argc, argv);
  config::RegisterSettingsOptions(command_line);
  config::RegisterConfigOption(command_line);
  http::RegisterRateLimitOptions(command_line);
  webconfig::RegisterWebConfigOption(command_line);
  server::RegisterScrapeOptions(command_line);
  command_line.SetVersion(cli::VersionLine("tarnwick", TARNWICK_VERSION));
  // Then the collectors join the default registry.
  collector::RegisterDefaultCollectors();

  // Whatever still runs (a scrape blocked in a fetch, the rate limiter's refill) is not
  // joined, and process-lifetime objects are not destroyed: exit at once with the status.
  std::_Exit(server::Main("tarnwick", TARNWICK_VERSION));
}
