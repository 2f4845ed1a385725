#include "collector/scoreboard.h"

namespace tarnwick::collector {
namespace {

constexpr uint8_t kUnknown = 0xFF;
constexpr uint8_t kSpace = 0xFE;

// Byte → index into kScoreboardStates, or kUnknown / kSpace: one lookup per slot.
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kUnknown;
  for (size_t i = 0; i < kScoreboardStates.size(); ++i) {
    table[static_cast<unsigned char>(kScoreboardStates[i].symbol)] = static_cast<uint8_t>(i);
  }
  for (const char space : {' ', '\t', '\r', '\v', '\f'}) {
    table[static_cast<unsigned char>(space)] = kSpace;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

void ScoreboardCounter::Begin() {
  counts_.fill(0);
  unknown_ = 0;
  pending_space_ = 0;
  started_ = false;
  present_ = true;
}

void ScoreboardCounter::Feed(std::string_view piece) {
  for (const char byte : piece) {
    const uint8_t index = kTable[static_cast<unsigned char>(byte)];
    if (index == kSpace) {
      // Leading white space is trimmed; inner white space is known only once more follows.
      if (started_) ++pending_space_;
      continue;
    }
    started_ = true;
    unknown_ += pending_space_;
    pending_space_ = 0;
    if (index == kUnknown) {
      ++unknown_;
    } else {
      ++counts_[index];
    }
  }
}

void ScoreboardCounter::End() { pending_space_ = 0; }

}  // namespace tarnwick::collector
