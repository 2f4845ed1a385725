/*
 * Decodes a parsed YAML node tree into a caller's Record, whose fields point at typed targets:
 * text, integer, duration, boolean, nested Record or text pairs. DecodeNode works in two passes.
 * MergeExpander first expands the "<<" merge keys of every mapping into flat pair lists, and
 * Decoder then walks the tree, reading each mapping's pairs from those lists and writing scalars
 * into the targets. Type mismatches and unknown fields are collected and reported together, but a
 * scalar that cannot be resolved stops decoding at once. Prepare must succeed first, since PairsOf
 * throws for a mapping it has not expanded.
 */
#include "yaml/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "yaml/errors.h"
#include "yaml/scalar.h"

namespace tarnwick::yaml {
namespace {

using Pair = std::pair<const Node*, const Node*>;

// Far beyond any real configuration file; keeps a hostile one from exhausting the stack or
// memory through nested or repeated merges.
constexpr int kMaxMergeDepth = 1000;
// Summed over every mapping's expanded list, so merging a large mapping many times adds up even
// though each mapping is expanded only once.
constexpr size_t kMaxMergedPairs = 1'000'000;

// "<<" is a merge key only with the non-specific tag "?" or the explicit merge tag; with any other
// tag it stays an ordinary key.
bool isMergeKey(const Node& key) {
  return key.kind == Node::Kind::kScalar && key.value == "<<" &&
         (key.tag == "?" || key.tag == "tag:yaml.org,2002:merge");
}

// The text a key is compared by; nothing for a mapping or sequence used as a key.
std::optional<std::string_view> keyText(const Node& key) {
  // A null key compares as empty text, so it overrides, and is overridden by, a key "".
  if (key.kind == Node::Kind::kNull) return std::string_view();
  if (key.kind == Node::Kind::kScalar) return std::string_view(key.value);
  return std::nullopt;
}

// The key/value pairs each mapping stands for once its merge keys are expanded, worked out for
// every mapping of the document before anything is applied.
class MergeExpander {
 public:
  // Every mapping is expanded after the nodes inside it and after the nodes before it in the
  // document. An alias can only name a node that starts earlier, so whatever a merge key brings
  // in is expanded already (unless it encloses the mapping: a cycle), and recursion stays
  // shallow however long a chain of merges is.
  util::Error Prepare(const Node& root) {
    // Iterative post-order walk with an explicit stack, so deep nesting does not recurse here;
    // seen skips nodes reached a second time through aliases.
    std::vector<std::pair<const Node*, size_t>> path = {{&root, 0}};
    std::unordered_set<const Node*> seen = {&root};
    while (!path.empty()) {
      auto& [node, next_child] = path.back();
      if (next_child < node->children.size()) {
        // The reference into path is not used after emplace_back, which may move the vector's
        // storage.
        const Node* child = node->children[next_child++];
        if (seen.insert(child).second) path.emplace_back(child, 0);
        continue;
      }
      if (node->kind == Node::Kind::kMapping) {
        // Starts at depth 0 with the mapping's own line, so a cycle found from here is reported at
        // that line.
        if (util::Error error = expand(*node, node->line, 0)) return error;
      }
      path.pop_back();
    }
    return {};
  }

  const std::vector<Pair>& PairsOf(const Node& mapping) const { return expanded_.at(&mapping); }

 private:
  util::Error expand(const Node& mapping, int merge_line, int depth) {
    // Memoized: a mapping named by many aliases is expanded only once.
    if (expanded_.contains(&mapping)) return {};
    // Meeting a mapping that is still being expanded means a merge reaches back into itself.
    if (in_progress_.contains(&mapping)) {
      return LineError(merge_line,
                       fmt::format("anchor '{}' value contains itself", mapping.anchor));
    }
    if (depth > kMaxMergeDepth) return LineError(merge_line, "merge keys nested too deeply");
    in_progress_.insert(&mapping);

    // Keys written in the mapping itself beat merged ones wherever the merge key stands: {a: 1,
    // <<: {a: 2, b: 3}} yields a: 1 and b: 3.
    std::unordered_set<std::string_view> own_keys;
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Node& key = *mapping.children[i];
      if (isMergeKey(key)) continue;
      if (std::optional<std::string_view> text = keyText(key)) own_keys.insert(*text);
    }

    std::vector<Pair> pairs;
    for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Node* key = mapping.children[i];
      const Node* value = mapping.children[i + 1];
      if (!isMergeKey(*key)) {
        pairs.emplace_back(key, value);
        continue;
      }
      std::vector<const Node*> sources;
      if (value->kind == Node::Kind::kMapping) {
        sources.push_back(value);
      } else if (value->kind == Node::Kind::kSequence) {
        // Every item of a sequence is a source; an empty sequence merges nothing and is not an
        // error.
        sources = value->children;
      }
      // A null value has no useful line of its own, so errors about it point at the merge key's
      // line.
      const int value_line = value->kind == Node::Kind::kNull ? key->line : value->line;
      if (sources.empty() && value->kind != Node::Kind::kSequence) {
        return LineError(value_line, "map merge requires map or sequence of maps as the value");
      }
      // Within one merge key the earlier source wins: a key is taken from the first source
      // that has it (every occurrence in that source, so repeats still apply in order).
      std::unordered_set<std::string_view> merged_keys;
      for (const Node* source : sources) {
        if (source->kind != Node::Kind::kMapping) {
          return LineError(source->kind == Node::Kind::kNull ? value_line : source->line,
                           "map merge requires map or sequence of maps as the value");
        }
        // The source is expanded first, so its own merges are already applied to the pairs copied
        // from it.
        if (util::Error error = expand(*source, key->line, depth + 1)) return error;
        std::unordered_set<std::string_view> from_this_source;
        for (const Pair& pair : expanded_.at(source)) {
          const std::optional<std::string_view> text = keyText(*pair.first);
          // <<: [{a: 1}, {a: 2, b: 3}] yields a: 1 and b: 3. A key repeated within the first
          // source is kept each time, because merged_keys grows only after that source is done.
          if (text && (own_keys.contains(*text) || merged_keys.contains(*text))) continue;
          if (text) from_this_source.insert(*text);
          pairs.push_back(pair);
        }
        // merged_keys is new for each merge key, so a key that a second "<<" in the same mapping
        // brings in is kept next to the first one's and is applied after it.
        merged_keys.insert(from_this_source.begin(), from_this_source.end());
      }
    }
    total_pairs_ += pairs.size();
    if (total_pairs_ > kMaxMergedPairs) {
      return ReaderError("document contains excessive aliasing");
    }
    // Removed from in_progress_ only on success; an error ends the whole expansion anyway.
    in_progress_.erase(&mapping);
    expanded_.emplace(&mapping, std::move(pairs));
    return {};
  }

  std::unordered_map<const Node*, std::vector<Pair>> expanded_;
  std::unordered_set<const Node*> in_progress_;
  size_t total_pairs_ = 0;
};

// These names appear in type errors, e.g. time.Duration for a duration target or the record's own
// type_name.
std::string_view typeName(const Target& target) {
  struct Visitor {
    std::string_view operator()(std::string*) const { return "string"; }
    std::string_view operator()(int64_t*) const { return "int"; }
    std::string_view operator()(util::Duration*) const { return "time.Duration"; }
    std::string_view operator()(bool*) const { return "bool"; }
    std::string_view operator()(const Record* record) const { return record->type_name; }
    std::string_view operator()(TextPairs*) const { return "map[string]string"; }
  };
  return std::visit(Visitor{}, target);
}

// Used for a null value: every target goes back to its zero value, and a Record is reset field by
// field, recursively.
void clear(const Target& target) {
  struct Visitor {
    void operator()(std::string* text) const { text->clear(); }
    void operator()(int64_t* number) const { *number = 0; }
    void operator()(util::Duration* duration) const { *duration = util::Duration(0); }
    void operator()(bool* flag) const { *flag = false; }
    void operator()(const Record* record) const {
      for (const Field& field : record->fields) clear(field.target);
    }
    void operator()(TextPairs* pairs) const { pairs->clear(); }
  };
  std::visit(Visitor{}, target);
}

// A resolved number as a signed 64-bit integer: floating point truncated toward zero; values
// outside the range, infinities and NaN refused.
std::optional<int64_t> integerOf(const Resolved& r) {
  switch (r.kind) {
    case Resolved::Kind::kInt:
      return r.int_value;
    case Resolved::Kind::kFloat:
      // -2^63 and 2^63 are exact doubles, so the bounds are exact too.
      if (r.float_value >= -9223372036854775808.0 && r.float_value < 9223372036854775808.0) {
        return static_cast<int64_t>(r.float_value);
      }
      return std::nullopt;
    default:  // a !!int above the signed range included
      return std::nullopt;
  }
}

class Decoder {
 public:
  explicit Decoder(const MergeExpander& merges) : merges_(merges) {}

  // Null clears the target; a mapping fills a Record or text pairs; a sequence fits no target and
  // is always a type error; a scalar goes to applyScalar. After a fatal error every call returns
  // at once.
  void Apply(const Node& node, const Target& target) {
    if (fatal_) return;
    switch (node.kind) {
      case Node::Kind::kNull:
        clear(target);
        return;
      case Node::Kind::kMapping:
        if (const auto* record = std::get_if<const Record*>(&target)) {
          // The record is not cleared first, so fields the mapping leaves out keep their values.
          applyMapping(node, **record);
        } else if (auto* pairs = std::get_if<TextPairs*>(&target)) {
          applyPairs(node, **pairs);
        } else {
          noteTypeError(node, collectionTag(node, "!!map"), typeName(target));
        }
        return;
      case Node::Kind::kSequence:
        noteTypeError(node, collectionTag(node, "!!seq"), typeName(target));
        return;
      case Node::Kind::kScalar:
        applyScalar(node, target);
        return;
    }
  }

  util::Error Outcome() const {
    // A fatal error replaces any type errors collected before it.
    if (fatal_) return fatal_;
    if (errors_.empty()) return {};
    return UnmarshalErrors(errors_);
  }

 private:
  static std::string collectionTag(const Node& node, std::string_view implicit_tag) {
    // Non-specific tags are shown as the implicit collection tag and explicit ones in ShortTag's
    // short form.
    if (node.tag.empty() || node.tag == "?" || node.tag == "!") return std::string(implicit_tag);
    return ShortTag(node.tag);
  }

  void noteTypeError(const Node& node, std::string_view tag, std::string_view type) {
    errors_.push_back(TypeError(node, tag, type));
  }

  std::optional<Resolved> resolve(const Node& scalar) {
    util::Result<Resolved> resolved = Resolve(scalar.tag, scalar.value);
    if (!resolved.ok()) {
      // Unlike a type error, a scalar that Resolve refuses ends decoding: every later Apply
      // returns at once.
      fatal_ = ReaderError(resolved.error().message());
      return std::nullopt;
    }
    return std::move(*resolved);
  }

  void applyMapping(const Node& mapping, const Record& record) {
    // Pairs arrive in expanded order, so a key given twice is applied twice and the later value
    // wins for scalar targets.
    for (const auto& [key, value] : merges_.PairsOf(mapping)) {
      if (fatal_) return;
      std::string_view name;
      if (key->kind == Node::Kind::kMapping || key->kind == Node::Kind::kSequence) {
        // Keys are read as text, so a collection used as a key is a type error of its own.
        const bool is_mapping = key->kind == Node::Kind::kMapping;
        noteTypeError(*key, collectionTag(*key, is_mapping ? "!!map" : "!!seq"), "string");
        continue;
      }
      if (key->kind == Node::Kind::kScalar) {
        const std::optional<Resolved> resolved = resolve(*key);
        if (!resolved) return;
        // A key that resolves to null, like a kNull key, is looked up as the empty name.
        if (resolved->kind != Resolved::Kind::kNull) name = key->value;
      }
      bool known = false;
      for (const Field& field : record.fields) {
        if (field.key == name) {
          Apply(*value, field.target);
          known = true;
          break;
        }
      }
      // Unknown keys are ignored unless the record asks for known fields only; then each one is
      // reported with its line.
      if (!known && record.known_fields_only) {
        errors_.push_back(fmt::format("line {}: field {} not found in type {}", key->line, name,
                                      record.type_name));
      }
    }
  }

  // ASCII-only folding: bytes outside A-Z must match exactly.
  static bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  // Keys must be scalars and are taken as written, without resolution, and a null value becomes
  // empty text. A key equal to an earlier one ignoring case replaces its value in place and keeps
  // the first spelling: "A: 1" then "a: 2" leaves one pair A -> "2".
  void applyPairs(const Node& mapping, TextPairs& pairs) {
    for (const auto& [key, value] : merges_.PairsOf(mapping)) {
      if (fatal_) return;
      if (key->kind != Node::Kind::kScalar) {
        const bool is_mapping = key->kind == Node::Kind::kMapping;
        if (key->kind == Node::Kind::kNull) {
          noteTypeError(*key, "!!null", "string");
        } else {
          noteTypeError(*key, collectionTag(*key, is_mapping ? "!!map" : "!!seq"), "string");
        }
        continue;
      }
      std::string text;
      if (value->kind == Node::Kind::kMapping || value->kind == Node::Kind::kSequence) {
        const bool is_mapping = value->kind == Node::Kind::kMapping;
        noteTypeError(*value, collectionTag(*value, is_mapping ? "!!map" : "!!seq"), "string");
        continue;
      }
      if (value->kind == Node::Kind::kScalar) {
        const std::optional<Resolved> resolved = resolve(*value);
        if (!resolved) return;
        if (resolved->kind != Resolved::Kind::kNull) text = value->value;
      }
      bool replaced = false;
      for (auto& [name, existing] : pairs) {
        if (sameIgnoringCase(name, key->value)) {
          existing = text;
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(key->value, std::move(text));
    }
  }

  // A text target takes the scalar as written for any non-null kind, so 042 stays "042". Integer
  // targets take integers and floats truncated by integerOf. A duration takes an integer as a raw
  // count, or a string ParseDuration accepts. A boolean needs a resolved boolean. Anything else is
  // a type error naming the resolved tag.
  void applyScalar(const Node& node, const Target& target) {
    const std::optional<Resolved> resolved = resolve(node);
    if (!resolved) return;
    if (resolved->kind == Resolved::Kind::kNull) {
      clear(target);
      return;
    }
    bool applied = false;
    if (auto* text = std::get_if<std::string*>(&target)) {
      **text = node.value;
      applied = true;
    } else if (auto* number = std::get_if<int64_t*>(&target)) {
      if (const std::optional<int64_t> value = integerOf(*resolved)) {
        **number = *value;
        applied = true;
      }
    } else if (auto* duration = std::get_if<util::Duration*>(&target)) {
      if (const std::optional<int64_t> value = integerOf(*resolved)) {
        **duration = util::Duration(*value);
        applied = true;
      } else if (resolved->kind == Resolved::Kind::kString) {
        if (util::Result<util::Duration> parsed = util::ParseDuration(node.value); parsed.ok()) {
          **duration = *parsed;
          applied = true;
        }
      }
    } else if (auto* flag = std::get_if<bool*>(&target)) {
      if (resolved->kind == Resolved::Kind::kBool) {
        **flag = resolved->bool_value;
        applied = true;
      }
    }
    if (!applied) noteTypeError(node, resolved->tag, typeName(target));
  }

  const MergeExpander& merges_;
  std::vector<std::string> errors_;
  util::Error fatal_;
};

}  // namespace

util::Error Decode(const Document& document, const Record& record) {
  return DecodeNode(document.root(), record);
}

// Each call builds its own MergeExpander, whose pair lists point into node, so node must outlive
// only this call.
util::Error DecodeNode(const Node& node, const Record& record) {
  MergeExpander merges;
  if (util::Error error = merges.Prepare(node)) return error;
  Decoder decoder(merges);
  decoder.Apply(node, Target(&record));
  return decoder.Outcome();
}

}  // namespace tarnwick::yaml
