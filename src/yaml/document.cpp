#include "yaml/document.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <map>
#include <sstream>

#include "yaml/errors.h"

namespace tarnwick::yaml {
namespace {

// Passes a stream through and keeps every byte read, so the text the parser saw can be looked
// at again afterwards.
class RecordingBuffer : public std::streambuf {
 public:
  explicit RecordingBuffer(std::streambuf& source) : source_(source) {}

  const std::string& seen() const { return seen_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::streamsize n = source_.sgetn(chunk_, sizeof chunk_);
    if (n <= 0) return traits_type::eof();
    seen_.append(chunk_, static_cast<size_t>(n));
    setg(chunk_, chunk_, chunk_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::streambuf& source_;
  std::string seen_;
  char chunk_[4096];
};

class TreeBuilder : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { ended_ = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(Node::Kind::kNull, mark, "", anchor));
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The parser has already refused aliases to anchors it has not seen.
    add(anchors_.at(anchor));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* node = make(Node::Kind::kScalar, mark, tag, anchor);
    node->value = value;
    last_scalar_ = mark;
    add(node);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kSequence, mark, tag, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kMapping, mark, tag, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

  void OnAnchor(const YAML::Mark&, const std::string& anchor_name) override {
    pending_anchor_ = anchor_name;
  }

  bool ended() const { return ended_; }
  const std::optional<YAML::Mark>& lastScalar() const { return last_scalar_; }

  Document take() && {
    if (root_ == nullptr) {  // the parser reports an empty document as a null; be sure of it
      root_ = make(Node::Kind::kNull, YAML::Mark(), "", YAML::NullAnchor);
    }
    const Node* root = root_;
    return Document(std::move(nodes_), root);
  }

 private:
  Node* make(Node::Kind kind, const YAML::Mark& mark, const std::string& tag,
             YAML::anchor_t anchor) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->tag = tag;
    node->line = mark.line + 1;
    if (anchor != YAML::NullAnchor) {
      node->anchor = std::move(pending_anchor_);
      anchors_[anchor] = node.get();
    }
    pending_anchor_.clear();
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
  }

  void add(const Node* node) {
    if (open_.empty()) {
      root_ = node;
    } else {
      open_.back()->children.push_back(node);
    }
  }

  void open(Node* node) {
    add(node);
    open_.push_back(node);
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Node*> open_;
  std::map<YAML::anchor_t, const Node*> anchors_;
  std::string pending_anchor_;
  const Node* root_ = nullptr;
  std::optional<YAML::Mark> last_scalar_;
  bool ended_ = false;
};

util::Error syntaxError(const YAML::Mark& mark, const std::string& description) {
  if (mark.is_null()) return ReaderError(description);
  return LineError(mark.line + 1, description);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// yaml-cpp takes a quoted scalar that is still open at the end of the input, when a line break
// precedes the end, as if it had been closed there. An open quote always runs to the end of the
// input, so it can only be the last scalar; look at its text again. Offsets count the bytes of
// UTF-8 text after a byte-order mark, so inputs in other encodings are not checked.
bool lastQuoteIsOpen(const std::string& text, const YAML::Mark& mark) {
  size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    i = 3;
  } else if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") || text.find('\0') < 4) {
    return false;
  }
  if (mark.pos < 0) return false;
  i += static_cast<size_t>(mark.pos);
  // Skip the node's anchor and tag.
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
    } else if (text[i] == '&' || text[i] == '!') {
      while (i < text.size() && !isSpace(text[i])) ++i;
    } else {
      break;
    }
  }
  if (i >= text.size()) return false;
  const char quote = text[i];
  if (quote != '\'' && quote != '"') return false;
  for (++i; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

util::Result<std::optional<Document>> ReadFirstDocument(std::streambuf& input) {
  RecordingBuffer recorder(input);
  std::istream stream(&recorder);
  TreeBuilder builder;
  bool found = false;
  try {
    YAML::Parser parser(stream);
    found = parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp describes this as "bad file".
    return syntaxError(e.mark, "exceeded max depth of " + std::to_string(e.depth() - 1));
  } catch (const YAML::Exception& e) {
    // The parser may look past the end of the first document; what it finds there is not part
    // of this document.
    if (!builder.ended()) return syntaxError(e.mark, e.msg);
    found = true;
  }
  if (!found) return std::optional<Document>();
  if (const auto& last = builder.lastScalar(); last && lastQuoteIsOpen(recorder.seen(), *last)) {
    return syntaxError(*last, "illegal EOF in scalar");
  }
  return std::optional<Document>(std::move(builder).take());
}

util::Result<std::optional<Document>> ReadFirstDocument(std::string_view text) {
  std::stringbuf buffer{std::string(text), std::ios::in};
  return ReadFirstDocument(buffer);
}

}  // namespace tarnwick::yaml
