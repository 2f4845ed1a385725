#include "cli/tokens.h"

#include <string_view>
#include <utility>

#include "cli/arg_files.h"
#include "cli/text.h"

namespace tarnwick::cli {
namespace {

enum class TokenType { kLong, kShort, kValue, kError, kEnd };

struct Token {
  TokenType type;
  std::string value;  // option name, value word, or error message

  // The token as the user typed it, for messages.
  std::string Typed() const {
    switch (type) {
      case TokenType::kLong:
        return "--" + value;
      case TokenType::kShort:
        return "-" + value;
      default:
        return value;
    }
  }
};

const OptionSpec* findShort(const std::vector<OptionSpec>& options, std::string_view name) {
  if (name.size() != 1) return nullptr;
  for (const OptionSpec& option : options) {
    if (option.short_form != 0 && option.short_form == name[0]) return &option;
  }
  return nullptr;
}

// Turns words into tokens on demand. Words split off a short bundle and words read from "@"
// files go back in front of the remaining words; tokens pushed back are read first.
class Tokeniser {
 public:
  Tokeniser(const std::vector<OptionSpec>& options, const std::vector<std::string>& words)
      : options_(options) {
    for (auto it = words.rbegin(); it != words.rend(); ++it) pending_.push_back({*it, 0});
  }

  Token Next() {
    if (!pushed_.empty()) {
      Token token = std::move(pushed_.back());
      pushed_.pop_back();
      return token;
    }
    for (;;) {
      if (pending_.empty()) return {TokenType::kEnd, {}};
      Word word = std::move(pending_.back());
      pending_.pop_back();
      const std::string& text = word.text;

      if (positional_only_) return {TokenType::kValue, text};
      if (text == "--") {
        positional_only_ = true;
        continue;
      }
      if (text.starts_with("--")) {
        const size_t equals = text.find('=');
        if (equals != std::string::npos) Push({TokenType::kValue, text.substr(equals + 1)});
        return {TokenType::kLong,
                text.substr(2, equals == std::string::npos ? equals : equals - 2)};
      }
      if (text.starts_with("-")) {
        if (text.size() == 1) return {TokenType::kShort, {}};
        FirstCharacter first = DecodeFirstCharacter(std::string_view(text).substr(1));
        std::string rest = text.substr(1 + first.size);
        const OptionSpec* option = findShort(options_, first.text);
        if (option != nullptr && option->kind != OptionKind::kSwitch) {
          // "-c/tmp/a.yaml": the rest of the word is the value, whatever it looks like.
          if (!rest.empty()) Push({TokenType::kValue, std::move(rest)});
        } else if (!rest.empty()) {
          // "-hx": read "-x" next.
          pending_.push_back({"-" + rest, word.depth});
        }
        return {TokenType::kShort, std::move(first.text)};
      }
      if (text.starts_with("@")) {
        if (std::optional<std::string> error = Expand(word)) return {TokenType::kError, *error};
        continue;
      }
      return {TokenType::kValue, text};
    }
  }

  const Token& Peek() {
    if (pushed_.empty()) Push(Next());
    return pushed_.back();
  }

  void Push(Token token) { pushed_.push_back(std::move(token)); }

 private:
  struct Word {
    std::string text;
    int depth;  // 0 for the process arguments, n for words of an n-th level "@" file
  };

  // Replaces "@path" by the words of the file, bounded in depth and in total words.
  std::optional<std::string> Expand(const Word& word) {
    const std::string path = word.text.substr(1);
    if (path.empty()) return "expected @ file to expand arguments from";
    if (word.depth >= kMaxArgumentFileDepth) {
      return ArgumentsReadError(path, "@ files nested more than " +
                                          std::to_string(kMaxArgumentFileDepth) + " levels deep")
          .message();
    }
    util::Result<std::vector<std::string>> words =
        ReadArgumentsFile(path, kMaxArgumentFileWords - file_words_);
    if (!words.ok()) return words.error().message();
    file_words_ += words->size();
    for (auto it = words->rbegin(); it != words->rend(); ++it) {
      pending_.push_back({std::move(*it), word.depth + 1});
    }
    return std::nullopt;
  }

  const std::vector<OptionSpec>& options_;
  std::vector<Word> pending_;  // next word at the back
  std::vector<Token> pushed_;  // next token at the back
  bool positional_only_ = false;
  size_t file_words_ = 0;
};

}  // namespace

const OptionSpec* FindLongOption(const std::vector<OptionSpec>& options,
                                 std::string_view long_name) {
  for (const OptionSpec& option : options) {
    if (option.name == long_name) return &option;
  }
  return nullptr;
}

MatchResult MatchArguments(const std::vector<OptionSpec>& options,
                           const std::vector<std::string>& words) {
  MatchResult result;
  Tokeniser tokens(options, words);
  auto fail = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };

  for (;;) {
    Token token = tokens.Next();
    switch (token.type) {
      case TokenType::kEnd:
        return result;
      case TokenType::kError:
        return fail(token.value);
      case TokenType::kValue:
        // No option takes positional words.
        return fail("unexpected " + token.value);
      case TokenType::kLong:
      case TokenType::kShort:
        break;
    }

    const OptionSpec* option = nullptr;
    bool negated = false;
    if (token.type == TokenType::kLong) {
      option = FindLongOption(options, token.value);
      if (option == nullptr && token.value.starts_with("no-")) {
        option = FindLongOption(options, std::string_view(token.value).substr(3));
        negated = true;
      }
      if (option == nullptr) return fail("unknown long flag '" + token.Typed() + "'");
    } else {
      option = findShort(options, token.value);
      if (option == nullptr) return fail("unknown short flag '" + token.Typed() + "'");
    }
    const auto index = static_cast<size_t>(option - options.data());

    if (option->kind == OptionKind::kSwitch) {
      // An attached "=value" stays behind as a positional word and fails as one.
      result.matched.push_back({index, negated ? "false" : "true"});
      continue;
    }
    if (negated) return fail("unknown long flag '" + token.Typed() + "'");
    const Token& value = tokens.Peek();
    if (value.type == TokenType::kError) return fail(value.value);
    if (value.type != TokenType::kValue) {
      return fail("expected argument for flag '" + token.Typed() + "'");
    }
    result.matched.push_back({index, tokens.Next().value});
  }
}

}  // namespace tarnwick::cli
