// Counts the worker states of Apache's Scoreboard line while the line streams in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::collector {

// The eleven states Apache writes on its Scoreboard line, in the order they are listed.
struct ScoreboardState {
  char symbol;
  std::string_view name;
};
inline constexpr std::array<ScoreboardState, 11> kScoreboardStates = {{
    {'_', "waiting"},
    {'S', "starting"},
    {'R', "reading"},
    {'W', "sending"},
    {'K', "keepalive"},
    {'D', "dns"},
    {'C', "closing"},
    {'L', "logging"},
    {'G', "graceful_stop"},
    {'I', "idle_cleanup"},
    {'.', "open_slot"},
}};

// The value of one Scoreboard line, fed in pieces as they arrive: each byte is counted at once
// and nothing of the line is kept, so memory stays the same for any number of slots. White
// space at either end of the value is not part of it, as for every other value of the page;
// white space inside it, and every other byte outside the eleven states, is counted as unknown.
// Not thread-safe: one per parser.
class ScoreboardCounter {
 public:
  // Starts a new line: the counts of an earlier line are dropped (a later line wins).
  void Begin();
  void Feed(std::string_view piece);
  // The line ended: trailing white space is dropped.
  void End();

  bool present() const { return present_; }
  // Per state, in the order of kScoreboardStates.
  const std::array<uint64_t, kScoreboardStates.size()>& counts() const { return counts_; }
  // Bytes that are no state; their sum with the counts is never more than the value's length.
  uint64_t unknown() const { return unknown_; }

 private:
  std::array<uint64_t, kScoreboardStates.size()> counts_{};
  uint64_t unknown_ = 0;
  uint64_t pending_space_ = 0;  // white space seen after the last state; unknown if more follows
  bool started_ = false;        // a byte other than white space has been seen
  bool present_ = false;
};

}  // namespace tarnwick::collector
