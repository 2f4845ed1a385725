// Decoding a YAML document into a record, by key, over the values already there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/duration.h"
#include "util/error.h"
#include "yaml/document.h"

namespace tarnwick::yaml {

struct Record;

// A mapping of text to text whose keys are not known in advance (e.g. request headers), in
// file order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Where a key's value goes. The kind of pointer picks the decoding rule and the type name
// that error messages give: "string", "int", "time.Duration", "bool", "map[string]string", or
// the record's own. Those names are the interface's, "time.Duration" included: deliberate and
// fixed.
using Target =
    std::variant<std::string*, int64_t*, util::Duration*, bool*, const Record*, TextPairs*>;

struct Field {
  std::string_view key;  // case-sensitive
  Target target;
};

// A view of one record's fields; it writes through to the record it was made for.
struct Record {
  std::string_view type_name;  // e.g. "exporter.Config"
  std::vector<Field> fields;
  // A key that names no field is an error ("line N: field <key> not found in type <type>")
  // instead of being skipped: for blocks where a misspelt key would silently weaken a setting.
  bool known_fields_only = false;
};

// Applies the document's root to the record:
// - a mapping is applied key by key in file order; keys that name no field are skipped, a
//   repeated key is applied again, the merge key "<<" brings in the keys of a mapping (or of
//   a sequence of mappings, the earlier one winning) that the mapping itself does not set;
// - a null empties every field it reaches (for a nested record, all of its fields);
// - text takes the scalar as written; integers, durations and booleans are read as the YAML
//   1.1 scalar they resolve to.
// A value of the wrong type leaves its field as it was and is noted; decoding goes on, and
// the result is "yaml: unmarshal errors:" followed by "\n  line N: cannot unmarshal <tag>
// `<value>` into <type>" for each, in order. An invalid merge ("yaml: line N: map merge
// requires map or sequence of maps as the value", a mapping that merges itself) stops the
// decoding before anything is applied; a standard tag that does not fit its text ("yaml:
// cannot decode !!str `x` as a !!int") stops it where it is found.
//
// TextPairs: a mapping's scalar values by key, a key already there (compared without regard to
// ASCII case) replaced in place; a null value is the empty text; a collection value is a type
// error.
util::Error Decode(const Document& document, const Record& record);

// The same for one node of a document and what it contains (merge keys included).
util::Error DecodeNode(const Node& node, const Record& record);

}  // namespace tarnwick::yaml
