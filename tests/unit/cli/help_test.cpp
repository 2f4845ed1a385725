// The generated help, man page and completion candidates.
#include "cli/help.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/completion.h"
#include "unit/cli/test_options.h"

namespace tarnwick::cli {
namespace {

using testing::ServiceOptions;

// Help text starts at column 32. That is a two-space margin, a first column padded to 28 (four
// spaces plus --rate_limit_interval=1s), then two spaces. At width 80 this leaves 48 columns, so
// "Show context-sensitive help (also try" (37) fits, but adding " --help-long" (49) would not. The
// config option's first column is too wide for the table, so it keeps its two trailing spaces and
// its text moves to the next line.
const char kHelp80[] =
    "usage: tarnwick [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/kelda-exporter/tarnwick.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

// At width 60 only 28 columns remain for text: "Show context-sensitive help" is 27, and "Ignore
// server certificate if" fills exactly 28.
const char kHelp60[] =
    "usage: tarnwick [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help\n"
    "                                (also try --help-long and\n"
    "                                --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if\n"
    "                                using https, Default: false.\n"
    "  -c, --config=\"/etc/kelda-exporter/tarnwick.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

const char kHelpOneLine[] =
    "usage: tarnwick [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try --help-long and "
    "--help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https, Default: false.\n"
    "  -c, --config=\"/etc/kelda-exporter/tarnwick.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

// Each option is a .TP paragraph. Its bold line (\fB to \fR) is the help table's first column, and
// its body is the unwrapped help, since a man page has no width.
const char kManPage[] =
    ".TH tarnwick 1  \"\"\n"
    ".SH \"NAME\"\n"
    "tarnwick\n"
    ".SH \"SYNOPSIS\"\n"
    ".TP\n"
    "\\fBtarnwick [<flags>]\\fR\n"
    "\n"
    ".SH \"DESCRIPTION\"\n"
    "\n"
    ".SH \"OPTIONS\"\n"
    ".TP\n"
    "\\fB-h, --help\\fR\n"
    "Show context-sensitive help (also try --help-long and --help-man).\n"
    ".TP\n"
    "\\fB-s, --scrape_uri=SCRAPE_URI\\fR\n"
    "Scrape URI\n"
    ".TP\n"
    "\\fB--insecure\\fR\n"
    "Ignore server certificate if using https, Default: false.\n"
    ".TP\n"
    "\\fB-c, --config=\"/etc/kelda-exporter/tarnwick.yaml\"\\fR\n"
    "Configuration file\n"
    ".TP\n"
    "\\fB--rate_limit_interval=1s\\fR\n"
    "rate limit interval\n"
    ".TP\n"
    "\\fB--rate_limit_size=100\\fR\n"
    "rate limit size\n"
    ".TP\n"
    "\\fB--use_ratelimit\\fR\n"
    "use rate limit\n";

TEST(Help, ServiceTableAtEachWidth) {
  // 80 and 60 wrap; 120 fits every text; 32 leaves no room, which means 80 columns of text;
  // 20 leaves less than none, which means no wrapping.
  const std::pair<int64_t, const char*> cases[] = {
      {80, kHelp80},
      {60, kHelp60},
      {120, kHelpOneLine},
      {32, kHelpOneLine},
      {20, kHelpOneLine},
      {-9223372036854775807 - 1, kHelpOneLine},
      {9223372036854775807, kHelpOneLine},
  };
  ServiceOptions options;
  for (const auto& [width, want] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(HelpText(options.Options(), "tarnwick", width), want);
  }
}

TEST(Help, ServiceManPage) {
  ServiceOptions options;
  EXPECT_EQ(ManPage(options.Options(), "tarnwick"), kManPage);
}

TEST(Help, ColumnsFollowTheTable) {
  bool flag = false;
  std::string text;
  util::Duration duration{};
  int64_t number = 0;
  // Without any short form the four spaces go; placeholders come from defaults or names.
  const std::vector<OptionSpec> plain = {
      {.name = "verbose", .help = "Be loud.", .target = &flag},
      {.name = "name", .help = "Name.", .kind = OptionKind::kText, .target = &text},
      {.name = "label",
       .help = "Label.",
       .kind = OptionKind::kText,
       .default_text = "a\"b",
       .target = &text},
      {.name = "wait", .help = "Wait.", .kind = OptionKind::kDuration, .target = &duration},
      {.name = "count",
       .help = "",
       .kind = OptionKind::kInteger,
       .default_text = "0x10",
       .target = &number},
  };
  // No option has a short form, so every first column follows the two-space margin. The widest,
  // the 14-character --label="a\"b", puts text at column 18. A text default is quoted with its
  // inner quote escaped, the integer default 0x10 appears as written, and options without a
  // default show their name upper-cased. An empty help still leaves the padding.
  EXPECT_EQ(HelpText(plain, "app", 80),
            "usage: app [<flags>]\n\nFlags:\n"
            "  --verbose       Be loud.\n"
            "  --name=NAME     Name.\n"
            "  --label=\"a\\\"b\"  Label.\n"
            "  --wait=WAIT     Wait.\n"
            "  --count=0x10    \n"
            "\n");

  // A hidden option's short form still indents the others; a first column of 29 characters
  // sets the column width, one of 30 goes on a line of its own.
  const std::vector<OptionSpec> wide = {
      {.name = "x", .short_form = 'x', .help = "Hidden.", .hidden = true, .target = &flag},
      {.name = std::string(23, 'a'), .help = "Twenty-nine.", .target = &flag},
      {.name = std::string(24, 'b'), .help = "Thirty.", .target = &flag},
  };
  // Four spaces reserved by the hidden -x, plus "--" and 23 letters, make 29, the widest first
  // column that still sets the width. Text therefore starts at 2 + 29 + 2 = 33, while the 30-wide
  // column moves its text down to this indent.
  const std::string indent(2 + 29 + 2, ' ');
  EXPECT_EQ(HelpText(wide, "app", 80),
            "usage: app [<flags>]\n\nFlags:\n"
            "      --" +
                std::string(23, 'a') +
                "  Twenty-nine.\n"
                "      --" +
                std::string(24, 'b') + "  \n" + indent +
                "Thirty.\n"
                "\n");
}

// want holds the index of each line's first word followed by one past the last word: {0, 2} is two
// words on one line, and no words give {0, 0}.
struct WrapCase {
  std::vector<std::string> words;
  int64_t max;
  std::vector<size_t> want;
};

// At width 6, greedy filling would give "aaa bb", "cc", "ddddd"; the expected breaks give "aaa",
// "bb cc", "ddddd". With "bbbb." the punctuation bonus moves the first break to after that word.
// The result is "aaaa bbbb." and "cccc dddd", instead of a 14-character line followed by "dddd".
TEST(Help, WrapChoosesTheLeastCostlyBreaks) {
  const WrapCase cases[] = {
      {{}, 10, {0, 0}},
      {{"ab", "cd"}, 5, {0, 2}},
      // Lines ending in punctuation are worth 64 points of raggedness.
      {{"aaaa", "bbbb", "cccc", "dddd"}, 15, {0, 3, 4}},
      {{"aaaa", "bbbb.", "cccc", "dddd"}, 15, {0, 2, 4}},
      // Filling each line greedily is not the least ragged layout.
      {{"aaa", "bb", "cc", "ddddd"}, 6, {0, 1, 3, 4}},
      // Overflow counts before raggedness: the long word gets a line of its own.
      {{"a", "verylongword", "b"}, 5, {0, 1, 2, 3}},
      // Widths count characters, not bytes.
      {{"\xC2\xB5\xC2\xB5\xC2\xB5\xC2\xB5", "\xC2\xB5\xC2\xB5"}, 7, {0, 2}},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(WrapWords(c.words, c.max), c.want);
  }
}

// Sets or clears COLUMNS for one scope.
class ColumnsVariable {
 public:
  // The current COLUMNS is remembered before it is changed, so the destructor can put it back;
  // setenv's third argument 1 replaces an existing value.
  explicit ColumnsVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    if (value) {
      ::setenv("COLUMNS", value->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }
  // Restores the remembered value, or removes the variable if none was set, so one case's COLUMNS
  // cannot leak into the next.
  ~ColumnsVariable() {
    if (old_) {
      ::setenv("COLUMNS", old_->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }

 private:
  // nullopt when COLUMNS was unset at construction.
  std::optional<std::string> old_;
};

// A pipe stands for output that is not a terminal, and a pseudo-terminal's slave side for output
// whose window size can be read; every case checks both.
TEST(Help, OutputWidthFromColumnsThenTerminalThenEighty) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Opening the master, granting and unlocking it, then opening the name ptsname gives, yields a
  // terminal descriptor. O_NOCTTY keeps it from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  winsize size{};
  size.ws_col = 123;
  ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);

  // A COLUMNS value that parses whole as a signed integer wins on both descriptors, including 0, a
  // negative value and the int64 maximum. Empty values, trailing junk, a leading space or an
  // out-of-range number are ignored, leaving 80 for the pipe and 123 for the terminal.
  const struct {
    std::optional<std::string> columns;
    int64_t pipe_width;
    int64_t terminal_width;
  } cases[] = {
      {std::nullopt, 80, 123},
      {"100", 100, 100},
      {"0", 0, 0},
      {"-7", -7, -7},
      {"+7", 7, 7},
      {"", 80, 123},
      {"abc", 80, 123},
      {"12abc", 80, 123},
      {" 12", 80, 123},
      {"99999999999999999999", 80, 123},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns.value_or("(unset)"));
    ColumnsVariable columns(c.columns);
    EXPECT_EQ(OutputWidth(pipe_fds[1]), c.pipe_width);
    EXPECT_EQ(OutputWidth(terminal), c.terminal_width);
  }

  // A terminal that reports no columns counts as 80 wide.
  size.ws_col = 0;
  // With ws_col set to 0 and COLUMNS unset, the terminal gives no width, so the fallback of 80
  // applies.
  ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
  ColumnsVariable unset(std::nullopt);
  EXPECT_EQ(OutputWidth(terminal), 80);

  ::close(terminal);
  ::close(master);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// kAll lists the seven visible long names in table order, newline-joined, with no hidden name. A
// last word that starts with "--" but is not a whole name, such as "--ins" or "--no-insecure",
// gets every name. So does a word after a bare "--". A whole name (even the hidden --help-man), a
// word after a flag, a lone plain word or a short flag gets nothing.
TEST(Completion, CandidatesDependOnTheLastTwoWords) {
  const std::string kAll =
      "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
      "--use_ratelimit";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--completion-bash", "--"}, kAll},
      {{"--completion-bash", "--ins"}, kAll},  // the shell filters by prefix
      {{"--completion-bash", "--no-insecure"}, kAll},
      {{"--completion-bash", "--", "foo"}, kAll},
      {{"--completion-bash", "--config"}, ""},
      {{"--completion-bash", "--config", "/e"}, ""},
      {{"--completion-bash", "--help-man"}, ""},  // hidden names are names too
      {{"--completion-bash", "--insecure", "x"}, ""},
      {{"--completion-bash", "--insecure", "--"}, kAll},
      {{"--completion-bash"}, ""},
      {{"--completion-bash", "foo"}, ""},
      {{"--completion-bash", "-c"}, ""},
      {{"--completion-bash", "-c", "x"}, ""},
      // The first word is never considered, whatever it is.
      {{"--", "x"}, ""},
      {{"--insecure", "--completion-bash", "--"}, kAll},
  };
  ServiceOptions options;
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(CompletionCandidates(options.Options(), words), want);
  }
}

}  // namespace
}  // namespace tarnwick::cli
