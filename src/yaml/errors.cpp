/*
 * Formats the "yaml: " error texts. ReaderError and LineError wrap one description, while
 * TypeError builds one line per failed field that UnmarshalErrors then joins under a single
 * heading. Scalar values in those lines are shortened by character count.
 */
#include "yaml/errors.h"

#include <fmt/format.h>

namespace tarnwick::yaml {
namespace {

// Counted in characters, not bytes, so a cut never splits a UTF-8 sequence.
std::string shortened(std::string_view value) {
  // cut marks where the eighth character starts, so the kept prefix is seven characters:
  // "abcdefghijk" (11 characters) becomes "abcdefg...", while ten characters are returned whole.
  size_t characters = 0;
  size_t cut = value.size();
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte of a UTF-8 sequence
    if (characters == 7) cut = i;
    ++characters;
  }
  if (characters <= 10) return std::string(value);
  return std::string(value.substr(0, cut)) + "...";
}

}  // namespace

util::Error ReaderError(std::string_view description) {
  return util::Error(fmt::format("yaml: {}", description));
}

util::Error LineError(int line, std::string_view description) {
  return util::Error(fmt::format("yaml: line {}: {}", line, description));
}

std::string TypeError(const Node& node, std::string_view tag, std::string_view type) {
  std::string value;
  // Sequences, mappings and nulls get no value part.
  if (node.kind == Node::Kind::kScalar) value = " `" + shortened(node.value) + "`";
  return fmt::format("line {}: cannot unmarshal {}{} into {}", node.line, tag, value, type);
}

util::Error UnmarshalErrors(const std::vector<std::string>& type_errors) {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& error : type_errors) text.append("\n  ").append(error);
  return util::Error(std::move(text));
}

}  // namespace tarnwick::yaml
