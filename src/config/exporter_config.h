// The exporter configuration (what the service itself runs with), its built-in defaults, the
// --config option and the two readers of the file it names.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "config/settings.h"
#include "logger/config.h"
#include "util/error.h"

namespace tarnwick::config {

// The exporter configuration: log settings, listen address and port, metrics path. The Server
// holds it as CommonConfig. Not the scrape settings (Settings, which the Server holds as
// ExporterConfig) and not the log section alone (logger::Config).
// The type name, the field names and the YAML keys are the interface's: deliberate and fixed.
//
// Overlaid by the configuration file during set-up; read afterwards by any thread without a
// lock.
struct Config {
  logger::Config Logging;     // "log"
  std::string Address;        // "address"
  int64_t Port = 0;           // "port"
  std::string MetricsPath;    // "metricsPath", camel case unlike the other keys: deliberate
  std::string WebConfigFile;  // "web_config_file"; --web.config.file wins when given
};

// Level "debug", log path "/var/log/exporter.log", maximum size "10MB", maximum age 168h,
// address "127.0.0.1", port 8080, metrics path "/metrics". Never destroyed.
const Config& DefaultConfig();

// Gives the parser's help option its short form "h", then registers --config (-c).
void RegisterConfigOption(cli::CommandLine& command_line);

// The --config value after parsing ("/etc/kelda-exporter/tarnwick.yaml" when not given).
const std::string& ConfigPathOption();

// Reads the whole file named by --config and decodes it over target (the Server's
// CommonConfig). Never fails: every problem is logged ("Failed to read config file: ...",
// "Failed to parse config file: ...", each followed by "Use default config"), and values
// decoded beside a type error stay.
void LoadConfig(Config& target);

// Reads the first document of the file named by --config into target (the Server's
// ExporterConfig), as a stream. A file whose status cannot be read is logged and leaves target
// as it was, with no error; an open failure is logged and returned; decoding errors are
// returned ("EOF" when the file holds no document). Nothing is applied when a read fails.
util::Error Unpack(Settings& target);

}  // namespace tarnwick::config
