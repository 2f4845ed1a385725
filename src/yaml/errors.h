// The error texts of the YAML engine. Every one starts with "yaml: ", the form the
// configuration file's messages show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "yaml/document.h"

namespace tarnwick::yaml {

// "yaml: <description>", for a failure that belongs to no line: a read failure, a tag that
// does not fit its text, a document that aliases too much.
util::Error ReaderError(std::string_view description);

// "yaml: line <line>: <description>", line 1-based.
util::Error LineError(int line, std::string_view description);

// One type error of a decoding: "line N: cannot unmarshal <tag> `<value>` into <type>". A
// scalar's value is shown as its first 7 characters and "..." once it has 11 or more;
// sequences and mappings show no value.
std::string TypeError(const Node& node, std::string_view tag, std::string_view type);

// "yaml: unmarshal errors:" followed by "\n  <type error>" for each, in order.
util::Error UnmarshalErrors(const std::vector<std::string>& type_errors);

}  // namespace tarnwick::yaml
