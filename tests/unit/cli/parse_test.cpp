// Tokenising, matching, conversion and the order of processing of the command-line parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cli/help.h"
#include "unit/cli/test_options.h"

namespace tarnwick::cli {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ServiceOptions;

// These are the values a successful parse leaves for options the words do not give: the config
// path, a 1s interval and size 100. Each case therefore lists only what differs.
struct Values {
  std::string scrape_uri = {};
  bool insecure = false;
  std::string config_path = "/etc/kelda-exporter/tarnwick.yaml";
  util::Duration interval = seconds(1);
  int64_t size = 100;
  bool use_ratelimit = false;
};

struct ValueCase {
  std::vector<std::string> words;
  Values want;
};

TEST(CommandLineValues, StoresWhatTheWordsSay) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::string kPath = "/tmp/a.yaml";
  // A size is read as floating point, then truncated toward zero and clamped. So 2.9 gives 2, -2.9
  // gives -2, 1e3 gives 1000, 0x1p4 gives 16, NaN gives 0, and 1e300 and -Infinity go to the int64
  // ends. A short option takes the rest of its word as its value, so -s=x stores "=x" and -c-x
  // stores "-x". A long option splits only at its first '='. Durations accept fractions and
  // combined units: 1.5m is 90s.
  const ValueCase cases[] = {
      {{}, {}},
      {{"--"}, {}},
      {{"-c", kPath}, {.config_path = kPath}},
      {{"-c/tmp/a.yaml"}, {.config_path = kPath}},
      {{"--config", kPath}, {.config_path = kPath}},
      {{"--config=/tmp/a.yaml"}, {.config_path = kPath}},
      {{"--config="}, {.config_path = ""}},
      {{"--config", ""}, {.config_path = ""}},
      {{"--config=@x"}, {.config_path = "@x"}},
      {{"--config=a=b"}, {.config_path = "a=b"}},
      {{"-c-x"}, {.config_path = "-x"}},
      {{"-s=x"}, {.scrape_uri = "=x"}},
      {{"-s", "http://h/server-status?auto"}, {.scrape_uri = "http://h/server-status?auto"}},
      {{"--insecure"}, {.insecure = true}},
      {{"--no-insecure"}, {.insecure = false}},
      {{"--use_ratelimit", "--insecure"}, {.insecure = true, .use_ratelimit = true}},
      {{"--rate_limit_size=2.9"}, {.size = 2}},
      {{"--rate_limit_size=-2.9"}, {.size = -2}},
      {{"--rate_limit_size", "1e3"}, {.size = 1000}},
      {{"--rate_limit_size=-5"}, {.size = -5}},
      {{"--rate_limit_size=nan"}, {.size = 0}},
      {{"--rate_limit_size=NaN"}, {.size = 0}},
      {{"--rate_limit_size=1e300"}, {.size = kMax}},
      {{"--rate_limit_size=-Infinity"}, {.size = kMin}},
      {{"--rate_limit_size=9223372036854775807"}, {.size = kMax}},
      {{"--rate_limit_size=-9223372036854775808"}, {.size = kMin}},
      {{"--rate_limit_size=0x1p4"}, {.size = 16}},
      {{"--rate_limit_interval=0"}, {.interval = nanoseconds(0)}},
      {{"--rate_limit_interval", "1.5m"}, {.interval = seconds(90)}},
      {{"--rate_limit_interval=2h45m"}, {.interval = hours(2) + minutes(45)}},
      {{"--rate_limit_interval=-1s"}, {.interval = seconds(-1)}},
      {{"--rate_limit_interval=3\xC2\xB5s"}, {.interval = nanoseconds(3000)}},  // micro sign
      {{"--rate_limit_interval=3\xCE\xBCs"}, {.interval = nanoseconds(3000)}},  // Greek mu
      {{"--rate_limit_interval=10ns"}, {.interval = nanoseconds(10)}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // A fresh ServiceOptions per case, because a flag stored by an earlier case would make a
    // repeat fail.
    ServiceOptions options;
    const ParseOutcome outcome = options.Parse(c.words);
    EXPECT_FALSE(outcome.end) << outcome.text;
    EXPECT_EQ(options.scrape_uri, c.want.scrape_uri);
    EXPECT_EQ(options.insecure, c.want.insecure);
    EXPECT_EQ(options.config_path, c.want.config_path);
    EXPECT_EQ(options.interval.count(), c.want.interval.count());
    EXPECT_EQ(options.size, c.want.size);
    EXPECT_EQ(options.use_ratelimit, c.want.use_ratelimit);
  }
}

// The --no- form of a boolean counts as given, even though it stores the same false as the
// default.
TEST(CommandLineValues, GivenNamesOnlyWhatWasOnTheCommandLine) {
  ServiceOptions options;
  ASSERT_FALSE(options.Parse({"-s", "x", "--no-insecure"}).end);
  EXPECT_TRUE(options.command_line.Given("scrape_uri"));
  EXPECT_TRUE(options.command_line.Given("insecure"));
  EXPECT_FALSE(options.command_line.Given("config"));  // a default is not "given"
  EXPECT_FALSE(options.command_line.Given("use_ratelimit"));

  // With no words nothing is given, although the defaults are still stored.
  ServiceOptions none;
  ASSERT_FALSE(none.Parse({}).end);
  EXPECT_FALSE(none.command_line.Given("scrape_uri"));
  EXPECT_FALSE(none.command_line.Given("insecure"));
}

struct ErrorCase {
  std::vector<std::string> words;
  std::string message;
};

// Every failure ends the parse with status 1 and one line on descriptor 2. The --no- prefix exists
// only for booleans, names are case-sensitive, and a short cluster like -hx fails on its unknown
// letter. A following word that starts with '-' leaves a value missing, even -5 for a number,
// while "=-5" is accepted. Booleans take no value, so --insecure=false leaves "false" as an
// unexpected word. After "--" every word is an unexpected positional word.
TEST(CommandLineErrors, OneLineOnStandardErrorAndStatusOne) {
  const ErrorCase cases[] = {
      {{"--foo"}, "unknown long flag '--foo'"},
      {{"--no-foo"}, "unknown long flag '--no-foo'"},
      {{"--no-config", "x"}, "unknown long flag '--no-config'"},
      {{"--Config=x"}, "unknown long flag '--Config'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-\xC3\xA9t\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"-\xFF"}, "unknown short flag '-\xEF\xBF\xBD'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"--config", "-"}, "expected argument for flag '--config'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"--config", "--"}, "expected argument for flag '--config'"},
      {{"foo"}, "unexpected foo"},
      {{"--insecure", "x"}, "unexpected x"},
      {{"--", "--config", "x"}, "unexpected --config"},
      {{"--", ""}, "unexpected "},
      {{"--insecure=false"}, "unexpected false"},
      {{"--config", "a", "--config", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_size", "5x"}, "strconv.ParseFloat: parsing \"5x\": invalid syntax"},
      {{"--rate_limit_size="}, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{"--rate_limit_size=1e400"}, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {{"--rate_limit_interval=10"}, "time: missing unit in duration \"10\""},
      {{"--rate_limit_interval=1x"}, "time: unknown unit \"x\" in duration \"1x\""},
      {{"--rate_limit_interval=x"}, "time: invalid duration \"x\""},
      {{"--rate_limit_interval="}, "time: invalid duration \"\""},
      {{"@"}, "expected @ file to expand arguments from"},
      // A matching failure is reported before a bad value stored earlier.
      {{"--rate_limit_size=x", "--foo"}, "unknown long flag '--foo'"},
      // Storing stops at its first failure, in command-line order.
      {{"--rate_limit_size=x", "--config", "a", "--config", "b"},
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"--config", "a", "--config", "b", "--rate_limit_size=x"},
       "flag 'config' cannot be repeated"},
      // The first failure of matching ends it: later words are not read.
      {{"--foo", "--bar", "@"}, "unknown long flag '--foo'"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ServiceOptions options;
    const ParseOutcome outcome = options.Parse(c.words);
    EXPECT_TRUE(outcome.end);
    EXPECT_EQ(outcome.fd, 2);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.text, "tarnwick: error: " + c.message + ", try --help\n");
  }
}

// Only the last path element of argument zero names the program in messages, trailing slashes
// ignored; an empty argument zero gives ".".
TEST(CommandLineErrors, ApplicationNameIsTheLastElementOfArgumentZero) {
  const std::pair<std::string, std::string> cases[] = {
      {"tarnwick", "tarnwick"},
      {"/usr/local/bin/tarnwick", "tarnwick"},
      {"./bin/other-name", "other-name"},
      {"dir/tarnwick/", "tarnwick"},
      {"", "."},
  };
  for (const auto& [argument0, name] : cases) {
    SCOPED_TRACE(argument0);
    ServiceOptions options;
    // argv needs mutable char pointers, so each case copies its words into strings that outlive
    // the evaluation.
    std::string a0 = argument0;
    std::string word = "--foo";
    char* argv[] = {a0.data(), word.data()};
    // SetArguments and CommandLineAccess::Evaluate are called directly so that argument zero can
    // be chosen. The lambda answers every width query with 80.
    options.command_line.SetArguments(2, argv);
    const ParseOutcome outcome =
        CommandLineAccess::Evaluate(options.command_line, [](int) { return 80; });
    EXPECT_EQ(outcome.text, name + ": error: unknown long flag '--foo', try --help\n");
  }
}

// The kind of output a precedence case expects. For kCandidates and kError, the case's detail is
// the exact text.
enum class Output { kHelp, kLongHelp, kMan, kBashScript, kZshScript, kCandidates, kError };

struct PrecedenceCase {
  std::vector<std::string> words;
  Output want;
  std::string detail;  // the error message, or the candidates
};

// --no-help still asks for help. Help wins over bad values and repeats, but not over an unknown
// flag or a stray word. Among generators, --help-man wins over an earlier --help, and --help-man
// and --help-long go to whichever comes first. A generator stops matching, so an unknown flag
// after it is not reported, though one before it is. Completion wins even after --help-man, unless
// a storing failure came before --completion-bash.
TEST(CommandLinePrecedence, GeneratorsThenCompletionThenMatchingErrorThenHelpThenValues) {
  const std::string kAll =
      "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n"
      "--use_ratelimit";
  const PrecedenceCase cases[] = {
      {{"--help"}, Output::kHelp, ""},
      {{"-h"}, Output::kHelp, ""},
      {{"--no-help"}, Output::kHelp, ""},
      {{"--help", "--rate_limit_size=x"}, Output::kHelp, ""},
      {{"--help", "--config", "a", "--config", "b"}, Output::kHelp, ""},
      {{"-hh"}, Output::kHelp, ""},
      {{"--help", "--bogus"}, Output::kError, "unknown long flag '--bogus'"},
      {{"--help", "foo"}, Output::kError, "unexpected foo"},
      {{"--help-long"}, Output::kLongHelp, ""},
      {{"--help-man"}, Output::kMan, ""},
      {{"--no-help-man"}, Output::kMan, ""},
      {{"--completion-script-bash"}, Output::kBashScript, ""},
      {{"--completion-script-zsh"}, Output::kZshScript, ""},
      {{"--help", "--help-man"}, Output::kMan, ""},
      {{"--help-man", "--help-long"}, Output::kMan, ""},
      {{"--help-long", "--help-man"}, Output::kLongHelp, ""},
      {{"--completion-script-zsh", "--completion-script-bash"}, Output::kZshScript, ""},
      {{"--help-man", "--bogus"}, Output::kMan, ""},
      {{"--bogus", "--help-man"}, Output::kError, "unknown long flag '--bogus'"},
      {{"--rate_limit_size=x", "--help-man"}, Output::kMan, ""},
      {{"--help-man", "--help-man"}, Output::kMan, ""},
      {{"--completion-bash", "--"}, Output::kCandidates, kAll},
      {{"--completion-bash", "--help-man"}, Output::kCandidates, ""},
      {{"--help-man", "--completion-bash", "--"}, Output::kCandidates, kAll},
      {{"--completion-bash", "--con"}, Output::kCandidates, kAll},
      {{"--completion-bash", "--rate_limit_size=x", "--"}, Output::kCandidates, kAll},
      // Completion counts only when it was stored before the first storing failure.
      {{"--config", "a", "--config", "b", "--completion-bash", "--"},
       Output::kError,
       "flag 'config' cannot be repeated"},
      {{"--config", "a", "--config", "b", "--completion-bash", "--help-man"}, Output::kMan, ""},
      {{"--completion-bash", "--completion-bash"}, Output::kCandidates, ""},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ServiceOptions options;
    const ParseOutcome outcome = options.Parse(c.words);
    // Every case ends the program, so continuing after a false outcome.end would compare
    // meaningless output.
    ASSERT_TRUE(outcome.end);
    const std::vector<OptionSpec>& table = options.Options();
    switch (c.want) {
      case Output::kHelp:
        EXPECT_EQ(outcome.fd, 2);
        // Plain help goes to standard error and long help to standard output. Both are expected as
        // the same 80-column table text.
        EXPECT_EQ(outcome.text, HelpText(table, "tarnwick", 80));
        break;
      case Output::kLongHelp:
        EXPECT_EQ(outcome.fd, 1);
        EXPECT_EQ(outcome.text, HelpText(table, "tarnwick", 80));
        break;
      case Output::kMan:
        EXPECT_EQ(outcome.fd, 1);
        EXPECT_EQ(outcome.text, ManPage(table, "tarnwick"));
        break;
      case Output::kBashScript:
        EXPECT_EQ(outcome.fd, 1);
        EXPECT_TRUE(outcome.text.starts_with("\n_tarnwick_bash_autocomplete() {\n"))
            << outcome.text;
        break;
      case Output::kZshScript:
        EXPECT_EQ(outcome.fd, 1);
        EXPECT_TRUE(outcome.text.starts_with("\n#compdef tarnwick\n")) << outcome.text;
        break;
      case Output::kCandidates:
        EXPECT_EQ(outcome.fd, 1);
        EXPECT_EQ(outcome.text, c.detail);
        break;
      case Output::kError:
        EXPECT_EQ(outcome.fd, 2);
        EXPECT_EQ(outcome.text, "tarnwick: error: " + c.detail + ", try --help\n");
        break;
    }
    // Only errors exit with status 1; help, the man page, scripts and candidates all exit 0.
    EXPECT_EQ(outcome.status, c.want == Output::kError ? 1 : 0);
  }
}

// After --help, the config path is empty and the interval zero, while size keeps the 7 stored from
// the words. After an unknown flag, the config path holds its default.
TEST(CommandLinePrecedence, HelpGivesNoDefaults) {
  ServiceOptions options;
  options.Parse({"--help", "--rate_limit_size=7"});
  EXPECT_EQ(options.config_path, "");
  EXPECT_EQ(options.interval.count(), 0);
  EXPECT_EQ(options.size, 7);

  ServiceOptions failed;
  failed.Parse({"--foo"});
  EXPECT_EQ(failed.config_path, "/etc/kelda-exporter/tarnwick.yaml");
}

// The width callback must be asked about descriptor 2 for --help and 1 for --help-long, the
// streams each text is written to.
TEST(CommandLinePrecedence, HelpWidthIsMeasuredOnTheStreamItGoesTo) {
  ServiceOptions options;
  std::vector<int> asked;
  std::vector<std::string> storage{"tarnwick", "--help"};
  char* argv[] = {storage[0].data(), storage[1].data()};
  options.command_line.SetArguments(2, argv);
  CommandLineAccess::Evaluate(options.command_line, [&asked](int fd) {
    asked.push_back(fd);
    return 80;
  });
  storage[1] = "--help-long";
  // Assigning to storage[1] may reallocate its buffer, so argv[1] is taken again.
  argv[1] = storage[1].data();
  ServiceOptions long_help;
  long_help.command_line.SetArguments(2, argv);
  CommandLineAccess::Evaluate(long_help.command_line, [&asked](int fd) {
    asked.push_back(fd);
    return 80;
  });
  EXPECT_EQ(asked, (std::vector<int>{2, 1}));
}

// Registration mistakes kill the process. EXPECT_DEATH runs each block in a child process and
// matches the message on standard error.
TEST(CommandLineRegistration, MistakesStopTheProgram) {
  // ServiceOptions already registers --config, so adding it again dies.
  EXPECT_DEATH(
      {
        ServiceOptions options;
        options.command_line.Add(
            {.name = "config", .kind = OptionKind::kText, .target = &options.config_path});
      },
      "option --config registered twice");
  // An integer option whose target is a std::string dies.
  EXPECT_DEATH(
      {
        ServiceOptions options;
        options.command_line.Add(
            {.name = "x", .kind = OptionKind::kInteger, .target = &options.config_path});
      },
      "option --x needs a variable of its own kind");
  // -c already belongs to config, so giving it to insecure dies.
  EXPECT_DEATH(
      {
        ServiceOptions options;
        options.command_line.SetShortForm("insecure", 'c');
      },
      "short form -c given twice");
}

}  // namespace
}  // namespace tarnwick::cli
