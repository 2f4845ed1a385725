#include "cli/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "cli/text.h"
#include "util/quote.h"
#include "util/unicode.h"

namespace tarnwick::cli {
namespace {

// A first column this long gets its help text on the next line, and does not widen the column.
constexpr size_t kLongFirstColumn = 30;
constexpr int64_t kIndent = 2;
constexpr int64_t kPadding = 2;

// COLUMNS as a whole number: optional sign, decimal digits, within 64 bits.
bool parseColumns(const char* text, int64_t& columns) {
  std::string_view digits(text);
  if (digits.empty()) return false;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  if (negative) {
    columns = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(magnitude);
  } else {
    columns = static_cast<int64_t>(magnitude);
  }
  return true;
}

struct Score {
  int64_t overflow = 0;  // squared excess of lines longer than the limit
  int64_t ragged = 0;    // squared unused width and punctuation penalties
  Score operator+(const Score& other) const {
    return {overflow + other.overflow, ragged + other.ragged};
  }
  bool operator<(const Score& other) const {
    return overflow != other.overflow ? overflow < other.overflow : ragged < other.ragged;
  }
};

int64_t breakPenalty(std::string_view word) {
  switch (word.back()) {
    case '.':
    case ',':
    case ':':
    case ';':
      return 0;
    default:
      return 64;
  }
}

std::string spaces(int64_t count) { return std::string(static_cast<size_t>(count), ' '); }

// The first column of the help for one option: "-h, --help", "    --insecure",
// "-c, --config=\"/etc/...\"", "--rate_limit_size=100"; have_short adds the four spaces.
std::string firstColumn(const OptionSpec& option, bool have_short) {
  std::string column;
  if (option.short_form != 0) {
    column.append("-").push_back(option.short_form);
    column.append(", ");
  } else if (have_short) {
    column.append("    ");
  }
  column.append("--").append(option.name);
  if (option.kind != OptionKind::kSwitch) {
    column.append("=");
    if (option.default_text) {
      column.append(option.kind == OptionKind::kText ? util::Quote(*option.default_text)
                                                     : *option.default_text);
    } else {
      for (char c : option.name) {
        column.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
    }
  }
  return column;
}

}  // namespace

int64_t OutputWidth(int fd) {
  if (const char* columns_text = std::getenv("COLUMNS")) {
    int64_t columns;
    if (parseColumns(columns_text, columns)) return columns;
  }
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  return 80;
}

std::vector<size_t> WrapWords(const std::vector<std::string>& words, int64_t max) {
  const size_t n = words.size();
  // total[j]: characters of words[0, j) each followed by one space.
  std::vector<int64_t> total(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    total[i + 1] = total[i] + static_cast<int64_t>(util::CountCharacters(words[i])) + 1;
  }
  // When everything fits on one line that line costs nothing and every other choice costs
  // more; deciding it here also keeps the squares below from overflowing for huge widths.
  if (n == 0 || total[n] - 1 <= max) return {0, n};

  auto line_cost = [&](size_t i, size_t j) {
    const int64_t length = total[j] - 1 - total[i];
    if (j == n && length <= max) return Score{};
    const int64_t rest = max - length;
    const int64_t penalty = breakPenalty(words[j - 1]);
    if (length > max) return Score{rest * rest, penalty};
    return Score{0, rest * rest + penalty};
  };

  // best[j]: the least cost of laying out words[0, j) with a break after word j - 1.
  std::vector<Score> best(n + 1);
  std::vector<size_t> start(n + 1, 0);
  for (size_t j = 1; j <= n; ++j) {
    for (size_t i = 0; i < j; ++i) {
      const Score candidate = best[i] + line_cost(i, j);
      // Ties go to the later break.
      if (i == 0 || !(best[j] < candidate)) {
        best[j] = candidate;
        start[j] = i;
      }
    }
  }
  std::vector<size_t> breaks;
  for (size_t j = n; j > 0; j = start[j]) breaks.push_back(j);
  breaks.push_back(0);
  return {breaks.rbegin(), breaks.rend()};
}

std::string HelpText(const std::vector<OptionSpec>& options, std::string_view app_name,
                     int64_t width) {
  bool have_short = false;
  for (const OptionSpec& option : options) have_short = have_short || option.short_form != 0;

  struct Row {
    std::string column;
    size_t column_chars;
    const std::string* help;
  };
  std::vector<Row> rows;
  size_t column_width = 0;
  for (const OptionSpec& option : options) {
    if (option.hidden) continue;
    std::string column = firstColumn(option, have_short);
    const size_t chars = util::CountCharacters(column);
    if (chars < kLongFirstColumn && chars > column_width) column_width = chars;
    rows.push_back({std::move(column), chars, &option.help});
  }

  const auto s = static_cast<int64_t>(column_width);
  // Widths near the bottom of the range would overflow; any negative limit means one line.
  int64_t limit =
      width < std::numeric_limits<int64_t>::min() / 2 ? -1 : width - kIndent - kPadding - s;
  if (limit == 0) limit = 80;
  const std::string continuation = spaces(kIndent + s + kPadding);

  std::string out;
  out.append("usage: ").append(app_name).append(" [<flags>]\n\nFlags:\n");
  for (const Row& row : rows) {
    out.append(spaces(kIndent)).append(row.column);
    if (row.column_chars < column_width)
      out.append(spaces(s - static_cast<int64_t>(row.column_chars)));
    out.append(spaces(kPadding));
    if (row.column_chars >= kLongFirstColumn) out.append("\n").append(continuation);

    const std::vector<std::string> words = SplitWords(*row.help);
    const std::vector<size_t> lines =
        limit < 0 ? std::vector<size_t>{0, words.size()} : WrapWords(words, limit);
    for (size_t line = 0; line + 1 < lines.size(); ++line) {
      if (line > 0) out.append(continuation);
      for (size_t w = lines[line]; w < lines[line + 1]; ++w) {
        if (w > lines[line]) out.push_back(' ');
        out.append(words[w]);
      }
      out.push_back('\n');
    }
  }
  out.push_back('\n');
  return out;
}

std::string ManPage(const std::vector<OptionSpec>& options, std::string_view app_name) {
  std::string out;
  out.append(".TH ").append(app_name).append(" 1  \"\"\n");
  out.append(".SH \"NAME\"\n").append(app_name).append("\n");
  out.append(".SH \"SYNOPSIS\"\n.TP\n\\fB").append(app_name).append(" [<flags>]\\fR\n\n");
  out.append(".SH \"DESCRIPTION\"\n\n");
  out.append(".SH \"OPTIONS\"\n");
  for (const OptionSpec& option : options) {
    if (option.hidden) continue;
    out.append(".TP\n\\fB").append(firstColumn(option, false)).append("\\fR\n");
    out.append(option.help).append("\n");
  }
  return out;
}

}  // namespace tarnwick::cli
