// The status page reader on arbitrary bodies: whole, a byte at a time, in pieces of varying
// size and through parseStatusData must all give the same values, error and log line; with the
// extended reading, the same scoreboard counts and balancer table too. The scoreboard counts,
// with the bytes outside its states, are exactly the last Scoreboard line's trimmed value, so
// they never exceed the line's length.
//
// Input: byte 0 seeds the piece sizes; byte 1, when its five high bits are set, puts a run of
// about 65,535 bytes in front of the first line (its low three bits choose the length around
// the line limit; such pages cost far more, so they are kept to one input in 32); the rest is
// the body.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collector/status_parser.h"
#include "fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::string, uint64_t>> values;  // sorted by key
  std::string log;
  // What the extended reading saw: the scoreboard (counts, then the unknown bytes) and the
  // balancer table written out; empty for parseStatusData.
  std::vector<uint64_t> scoreboard;
  std::string page;

  std::string Describe() const {
    std::string text = ok ? "ok" : "error " + error;
    for (const auto& [key, bits] : values) text += " " + key + "=" + std::to_string(bits);
    text += " scoreboard";
    for (const uint64_t count : scoreboard) text += " " + std::to_string(count);
    return text + " page " + util::QuoteAsciiOnly(page) + " log " + log;
  }
  bool operator==(const Outcome&) const = default;
};

Outcome Collect(util::Result<collector::StatusValues> result) {
  Outcome outcome;
  outcome.ok = result.ok();
  if (!outcome.ok) {
    outcome.error = result.error().message();
  } else {
    for (const auto& [key, value] : *result) outcome.values.emplace_back(key, Bits(value));
    std::sort(outcome.values.begin(), outcome.values.end());
  }
  outcome.log = TakeLog();
  return outcome;
}

std::string Optional(const std::optional<double>& value) {
  if (!value) return "-";
  Check(!std::isnan(*value), "a balancer value is not a number");
  return std::to_string(Bits(*value));
}

// The balancer table as text, checking its bounds on the way.
std::string DescribePage(const collector::StatusPage& page) {
  std::string text = page.version.value_or("-") + "|" + page.mpm.value_or("-");
  size_t entries = 0;
  for (const auto& balancer : page.balancers.balancers()) {
    ++entries;
    text += "|b" + std::to_string(balancer.index) + "=" + balancer.name.value_or("-");
    for (const auto& worker : balancer.workers) {
      ++entries;
      text += "|w" + std::to_string(worker.index) + "=" + worker.name.value_or("-") + "," +
              (worker.ok ? (*worker.ok ? "ok" : "err") : "-") + "," + Optional(worker.elected) +
              "," + Optional(worker.busy) + "," + Optional(worker.sent_bytes) + "," +
              Optional(worker.received_bytes);
      for (const auto& bytes : {worker.sent_bytes, worker.received_bytes}) {
        Check(!bytes || (*bytes >= 0 && std::isfinite(*bytes)), "a size read as negative");
      }
    }
  }
  Check(entries <= collector::BalancerTable::kMaxEntries, "the balancer table outgrew its bound",
        [&] { return std::to_string(entries); });
  return text;
}

// The trimmed value of the last line that starts "Scoreboard: " (lines end at LF), if any.
std::optional<std::string_view> LastScoreboardValue(std::string_view body) {
  constexpr std::string_view kPrefix = "Scoreboard: ";
  std::optional<std::string_view> last;
  while (true) {
    const size_t end = std::min(body.find('\n'), body.size());
    const std::string_view line = body.substr(0, end);
    if (line.starts_with(kPrefix)) last = line.substr(kPrefix.size());
    if (end == body.size()) break;
    body.remove_prefix(end + 1);
  }
  if (last) {
    constexpr std::string_view kSpace = " \t\r\v\f";
    const size_t first = last->find_first_not_of(kSpace);
    *last = first == std::string_view::npos
                ? std::string_view()
                : last->substr(first, last->find_last_not_of(kSpace) - first + 1);
  }
  return last;
}

// Feeds the body in pieces whose sizes next_size() gives; a failed Feed must keep failing
// with the same error for every later piece.
template <typename NextSize>
Outcome FeedInPieces(std::string_view body, NextSize next_size) {
  collector::StatusPage page;
  collector::StatusParser parser(nullptr, &page);
  std::string first_error;
  while (!body.empty()) {
    const size_t size = std::min(body.size(), next_size());
    util::Error error = parser.Feed(body.substr(0, size));
    body.remove_prefix(size);
    if (!first_error.empty()) {
      Check(error && error.message() == first_error, "Feed after a failure changed its answer",
            [&] { return Versus(first_error, error.message()); });
    } else if (error) {
      first_error = error.message();
      Check(!first_error.empty(), "a Feed error without text");
    }
  }
  Outcome outcome = Collect(parser.Finish());
  const collector::ScoreboardCounter& scoreboard = parser.scoreboard();
  if (outcome.ok && scoreboard.present()) {
    outcome.scoreboard.assign(scoreboard.counts().begin(), scoreboard.counts().end());
    outcome.scoreboard.push_back(scoreboard.unknown());
  }
  if (outcome.ok) outcome.page = DescribePage(page);
  if (!first_error.empty()) {
    Check(!outcome.ok && outcome.error == first_error, "Finish forgot the Feed error",
          [&] { return Versus(first_error, outcome.error); });
  }
  return outcome;
}

void CheckKey(const std::string& key) {
  Check(IsValidUtf8(key), "a stored key is not valid UTF-8",
        [&] { return util::QuoteAsciiOnly(key); });
  Check(key.find(' ') == std::string::npos && key.find('\n') == std::string::npos,
        "a stored key holds a space or a line feed", [&] { return util::QuoteAsciiOnly(key); });
  Check(collector::normalizeKey(key) == key, "normalizeKey is not idempotent on a stored key",
        [&] { return Versus(key, collector::normalizeKey(key)); });
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnwick::fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  const uint8_t padding = data[1];
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  if ((padding & 0xF8) == 0xF8) {
    const size_t run = collector::kLineBufferSize - 1 - 4 + (padding & 0x07);
    body.insert(0, std::string(run, static_cast<char>('a' + padding % 3)));
  }

  const Outcome whole = FeedInPieces(body, [&] { return body.size() + 1; });
  // A byte at a time costs a call per byte: kept to bodies without the long run.
  if (body.size() <= 8192) {
    const Outcome bytes = FeedInPieces(body, [] { return size_t{1}; });
    Check(bytes == whole, "a byte at a time differs from the whole body",
          [&] { return Versus(whole.Describe(), bytes.Describe()); });
  }
  uint32_t state = seed * 2654435761u + 1;
  const Outcome pieces = FeedInPieces(body, [&] {
    state = state * 1664525u + 1013904223u;
    return size_t{1} + (state >> 16) % 97;
  });
  Check(pieces == whole, "pieces differ from the whole body",
        [&] { return Versus(whole.Describe(), pieces.Describe()); });
  std::istringstream stream(body);
  Outcome read = Collect(collector::parseStatusData(stream));
  read.scoreboard = whole.scoreboard;  // parseStatusData reads no page
  read.page = whole.page;
  Check(read == whole, "parseStatusData differs from the whole body",
        [&] { return Versus(whole.Describe(), read.Describe()); });

  if (whole.ok) {
    const std::optional<std::string_view> value = LastScoreboardValue(body);
    Check(value.has_value() == !whole.scoreboard.empty(),
          "a scoreboard counted without a Scoreboard line, or the other way round",
          whole.Describe());
    if (value) {
      uint64_t counted = 0;
      for (const uint64_t count : whole.scoreboard) counted += count;
      Check(counted == value->size(),
            "the scoreboard counts are not the length of the line's value",
            [&] { return Versus(std::to_string(value->size()), std::to_string(counted)); });
      for (size_t i = 0; i < collector::kScoreboardStates.size(); ++i) {
        const auto expected = static_cast<uint64_t>(
            std::count(value->begin(), value->end(), collector::kScoreboardStates[i].symbol));
        Check(whole.scoreboard[i] == expected, "a scoreboard state miscounted",
              [&] { return std::string(collector::kScoreboardStates[i].name); });
      }
    }
  }

  if (!whole.ok) {
    Check(whole.log.empty(), "a failed parse logged", whole.log);
  }
  for (const auto& [key, bits] : whole.values) CheckKey(key);
  // One entry at most, and bounded whatever the page holds.
  Check(whole.log.find('\n') == whole.log.size() - 1 || whole.log.empty(),
        "more than one log line for a page", whole.log);
  Check(whole.log.size() < 8 * collector::kLineBufferSize, "the log line grows with the page");

  // normalizeKey on the raw bytes, also where no line would carry them as a key.
  const std::string_view raw(body.data(), std::min<size_t>(body.size(), 4096));
  const std::string key = collector::normalizeKey(raw);
  Check(IsValidUtf8(key), "normalizeKey gave invalid UTF-8",
        [&] { return util::QuoteAsciiOnly(key); });
  Check(key.find(' ') == std::string::npos, "normalizeKey left a space");
  Check(collector::normalizeKey(key) == key, "normalizeKey is not idempotent",
        [&] { return Versus(key, collector::normalizeKey(key)); });
  return 0;
}
