// What a YAML scalar means: the YAML 1.1 resolution the configuration file is read with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::yaml {

// The reading of one scalar. tag is the short form used in messages ("!!int", "!!str", or an
// application tag such as "!mine" as written).
struct Resolved {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kTimestamp };
  Kind kind = Kind::kString;
  std::string tag;
  bool bool_value = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;  // only for integers above the signed 64-bit range
  double float_value = 0;
};

// A plain (unquoted, untagged) scalar, the YAML 1.1 way: the null and boolean words, .inf and
// .nan, dates, then integers (underscores removed; 0x, 0o, a leading 0, 0b; signed, then
// unsigned), decimal floating point, -0b binary; anything else is text.
Resolved ResolvePlain(std::string_view text);

// A scalar as the parser reports it: parser_tag is "?" for plain scalars, "!" for quoted or
// non-specifically tagged ones, else the full tag ("tag:yaml.org,2002:int", "!mine").
// A standard tag the text cannot have fails with "cannot decode !!str `abc` as a !!int".
util::Result<Resolved> Resolve(std::string_view parser_tag, std::string_view text);

// "tag:yaml.org,2002:int" → "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace tarnwick::yaml
