// The first YAML document of a text or stream, as a tree of nodes with their lines.
#pragma once

#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::yaml {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  // As the parser reports it: "?" for a plain scalar or an untagged collection, "!" for a
  // quoted or non-specifically tagged scalar, else the full tag; empty for a null.
  std::string tag;
  std::string value;   // a scalar's text, quotes and escapes resolved
  int line = 0;        // 1-based line where the node starts, its anchor or tag included
  std::string anchor;  // anchor name, empty when none
  // Sequence items; for a mapping, keys and values alternating, in file order (repeated keys
  // kept). An alias is the anchored node itself, so nodes may be shared and even form cycles.
  std::vector<const Node*> children;
};

// Owns the nodes of one document. Move-only; node addresses stay valid when it moves.
class Document {
 public:
  Document(std::vector<std::unique_ptr<Node>> nodes, const Node* root)
      : nodes_(std::move(nodes)), root_(root) {}
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& root() const { return *root_; }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_;
};

// Reads the first document and nothing after it: what follows the end of the first document
// is never looked at for errors. No document (an empty input, or only blank lines and comments)
// gives nullopt; "---" alone or "~" is a document whose root is null. A syntax error gives
// "yaml: line N: <description>" ("yaml: <description>" when the parser knows no line).
// The input is read as far as the parser needs; a read failure is the caller's to detect.
util::Result<std::optional<Document>> ReadFirstDocument(std::streambuf& input);
util::Result<std::optional<Document>> ReadFirstDocument(std::string_view text);

}  // namespace tarnwick::yaml
