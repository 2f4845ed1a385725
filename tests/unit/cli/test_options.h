// The service's option table, registered as the service's modules register it, with variables
// owned by the fixture so every test starts from a clean table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/parse.h"

namespace tarnwick::cli::testing {

struct ServiceOptions {
  CommandLine command_line;
  std::string scrape_uri;
  bool insecure = false;
  std::string config_path;
  util::Duration interval{};
  int64_t size = 0;
  bool use_ratelimit = false;

  ServiceOptions() {
    command_line.Add({.name = "scrape_uri",
                      .short_form = 's',
                      .help = "Scrape URI",
                      .kind = OptionKind::kText,
                      .target = &scrape_uri});
    command_line.Add({.name = "insecure",
                      .help = "Ignore server certificate if using https, Default: false.",
                      .target = &insecure});
    command_line.SetShortForm("help", 'h');
    command_line.Add({.name = "config",
                      .short_form = 'c',
                      .help = "Configuration file",
                      .kind = OptionKind::kText,
                      .default_text = "/etc/kelda-exporter/tarnwick.yaml",
                      .target = &config_path});
    command_line.Add({.name = "rate_limit_interval",
                      .help = "rate limit interval",
                      .kind = OptionKind::kDuration,
                      .default_text = "1s",
                      .target = &interval});
    command_line.Add({.name = "rate_limit_size",
                      .help = "rate limit size",
                      .kind = OptionKind::kInteger,
                      .default_text = "100",
                      .target = &size});
    command_line.Add({.name = "use_ratelimit", .help = "use rate limit", .target = &use_ratelimit});
  }

  // Parses the words as the arguments after "tarnwick", with a fixed output width.
  ParseOutcome Parse(std::vector<std::string> words, int64_t width = 80) {
    std::vector<std::string> storage{"/usr/bin/tarnwick"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    command_line.SetArguments(static_cast<int>(argv.size()), argv.data());
    return CommandLineAccess::Evaluate(command_line, [width](int) { return width; });
  }

  const std::vector<OptionSpec>& Options() const {
    return CommandLineAccess::Options(command_line);
  }
};

}  // namespace tarnwick::cli::testing
