#include "config/exporter_config.h"

#include <chrono>

#include "config/config_file.h"

namespace tarnwick::config {
namespace {

// Process-wide and never destroyed, like every option value.
std::string& configPath() {
  static auto* path = new std::string;
  return *path;
}

}  // namespace

const Config& DefaultConfig() {
  static const auto* defaults = new Config{
      .Logging = {.Level = "debug",
                  .LogPath = "/var/log/exporter.log",
                  .MaxSize = "10MB",
                  .MaxAge = std::chrono::hours(168)},
      .Address = "127.0.0.1",
      .Port = 8080,
      .MetricsPath = "/metrics",
      .WebConfigFile = "",
  };
  return *defaults;
}

// The short forms, the name, the help text and the default path ("kelda-exporter" included)
// are the interface's: deliberate and fixed.
void RegisterConfigOption(cli::CommandLine& command_line) {
  command_line.SetShortForm("help", 'h');
  command_line.Add({.name = "config",
                    .short_form = 'c',
                    .help = "Configuration file",
                    .kind = cli::OptionKind::kText,
                    .default_text = "/etc/kelda-exporter/tarnwick.yaml",
                    .target = &configPath()});
}

const std::string& ConfigPathOption() { return configPath(); }

void LoadConfig(Config& target) { LoadConfigFile(configPath(), target); }

util::Error Unpack(Settings& target) { return UnpackFile(configPath(), target); }

}  // namespace tarnwick::config
