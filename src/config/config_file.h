// The configuration file read into the service's records: the decoding and the two readers.
#pragma once

#include <string>
#include <string_view>

#include "config/exporter_config.h"
#include "config/settings.h"
#include "util/error.h"

namespace tarnwick::config {

// The first document of text decoded over target by the configuration file's rules. A text
// without a document leaves target as it was and is no error.
util::Error DecodeConfig(std::string_view text, Config& target);

// The same for the scrape settings, with one difference: a text without a document is the
// error "EOF".
util::Error DecodeSettings(std::string_view text, Settings& target);

// LoadConfig and Unpack for the file at path.
void LoadConfigFile(const std::string& path, Config& target);
util::Error UnpackFile(const std::string& path, Settings& target);

}  // namespace tarnwick::config
