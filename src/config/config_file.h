// The configuration file read into the service's records: the decoding and the two readers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/exporter_config.h"
#include "config/settings.h"
#include "util/error.h"
#include "yaml/document.h"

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

// Hands the value of the top-level key of the file's first document to apply and returns what
// apply returns. Nothing happens, and there is no error, when the file cannot be read or parsed
// (LoadConfig and Unpack report that, and set-up goes on as it always did), holds no document,
// its root is not a mapping, or the key is absent; a repeated key is handed over once per
// occurrence, in order. For the blocks whose faults must stop set-up.
util::Error ReadConfigBlock(const std::string& path, std::string_view key,
                            const std::function<util::Error(const yaml::Node&)>& apply);

}  // namespace tarnwick::config
