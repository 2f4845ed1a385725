// Decoding a YAML document into a record, by key, over the values already there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/duration.h"
#include "util/error.h"
#include "yaml/document.h"

namespace tarnwick::yaml {

struct Record;

// Where a key's value goes. The kind of pointer picks the decoding rule and the type name
// that error messages give: "string", "int", "time.Duration", "bool", or the record's own.
// Those names are the interface's, "time.Duration" included: deliberate and fixed.
using Target = std::variant<std::string*, int64_t*, util::Duration*, bool*, const Record*>;

struct Field {
  std::string_view key;  // case-sensitive
  Target target;
};

// A view of one record's fields; it writes through to the record it was made for.
struct Record {
  std::string_view type_name;  // e.g. "exporter.Config"
  std::vector<Field> fields;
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
util::Error Decode(const Document& document, const Record& record);

}  // namespace tarnwick::yaml
