// Reads Apache's machine-readable status page ("Key: value" lines) into numbers.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/scoreboard.h"
#include "collector/status_page.h"
#include "util/error.h"

namespace tarnwick::collector {

// Hashes every kind of text alike, so that values are looked up by a string_view, no copy made.
struct StatusKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Normalised status key → value.
using StatusValues = std::unordered_map<std::string, double, StatusKeyHash, std::equal_to<>>;

// Longest line, counted with its line feed: the size of the fixed line buffer.
inline constexpr size_t kLineBufferSize = 65536;

// Space → "_", then Unicode simple lower-casing per code point; each byte that is not part of
// valid UTF-8 becomes U+FFFD. Tabs and other white space stay as they are.
std::string normalizeKey(std::string_view key);

// An incremental reader of one status page: the body is fed in pieces as it arrives and never
// held whole; only the current line (at most kLineBufferSize bytes) is buffered.
//
// Lines end at LF (a CR before it goes with it); a last line without LF counts too. A line of
// more than 65,535 bytes before its LF ends the reading with the line-too-long error; so does
// a last line without LF of 65,536 bytes. Each line is split at the first ": ", the key
// normalised, the value trimmed of Unicode white space and read as a number; a later line
// replaces an earlier one with the same key; unusable lines are reported in one error-level
// log message when the page ends. The text lines Apache writes itself are not unusable: the
// bare host name of the first line (when ServerVersion follows it), the keys ReadApacheTextLine
// knows, and a Scoreboard line, which is counted as it streams in and never buffered (its
// bytes outside the eleven states are reported as one entry). Not thread-safe: one parser per
// page.
class StatusParser {
 public:
  // keep, when given, decides which normalised keys are stored; the others are read and
  // checked like any line but not kept.
  // page, when given, also receives the text the extended metrics read (it must outlive the
  // parser's use).
  explicit StatusParser(std::function<bool(std::string_view)> keep = nullptr,
                        StatusPage* page = nullptr);
  ~StatusParser();
  StatusParser(const StatusParser&) = delete;
  StatusParser& operator=(const StatusParser&) = delete;

  // Takes the next piece of the page. Returns the line-too-long error once the page is known
  // to be unusable; further pieces are then ignored.
  util::Error Feed(std::string_view bytes);

  // The end of the page: the last line, the log message, and the values. A read error that
  // ended the input is passed as read_error and returned as it stands. On any error nothing
  // is logged and no values are returned.
  util::Result<StatusValues> Finish(util::Error read_error = util::Error());

  // The last Scoreboard line of the page (counts are final once Finish has returned).
  const ScoreboardCounter& scoreboard() const { return scoreboard_; }

 private:
  void processLine(std::string_view line);
  // Called as each line begins, with at least its first bytes: settles the host-name line.
  void startLine(std::string_view head);
  void endScoreboard();
  void addFailed(std::string_view line);

  std::function<bool(std::string_view)> keep_;
  StatusPage* page_;
  std::unique_ptr<char[]> line_;  // kLineBufferSize bytes, the thread's spare when it has one
  // Bytes of the current line so far; only buffered while not streaming_.
  size_t line_size_ = 0;
  bool streaming_ = false;  // the current line is a Scoreboard line, fed to scoreboard_
  ScoreboardCounter scoreboard_;
  bool first_line_ = true;
  // The first line when it may be the host name: a failure unless ServerVersion follows.
  std::optional<std::string> host_line_;
  util::Error error_;
  StatusValues values_;
  // The failed lines as they will be logged, "a b c" without the brackets; bounded (see .cpp).
  std::string failed_text_;
  size_t failed_count_ = 0;
  size_t failed_omitted_ = 0;
};

// Reads the whole stream with a StatusParser.
util::Result<StatusValues> parseStatusData(std::istream& input);

}  // namespace tarnwick::collector
