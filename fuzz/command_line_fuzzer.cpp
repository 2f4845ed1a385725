// The option parser on arbitrary argument vectors and "@" files, with the service's own
// option table. Evaluate must always come back (never exit, never crash) with an answer of
// the documented shape, give the same answer twice, and leave defaults wherever an option
// was not given.
//
// Input: parts separated by NUL bytes. Part 0 holds lines: the value of COLUMNS, which the
// program's own OutputWidth reads for the help's width (its standard streams are no terminal
// here, so a value that is no number means 80), argument 0, then one argument per line.
// Parts 1 to 4 are written to the files "1" to "4" of a private folder, which is the working
// directory, so "@1" names the first of them (files may name each other, or themselves).
// Every "/" of a word or file line that starts with "@" becomes "_", so no "@" word leaves
// that folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help.h"
#include "cli/parse.h"
#include "fuzz_support.h"
#include "unit/cli/test_options.h"

namespace tarnwick::fuzz {
namespace {

constexpr int kFiles = 4;

std::string& Folder() {
  static auto* folder = new std::string;
  return *folder;
}

void RemoveFolder() {
  for (int i = 1; i <= kFiles; ++i) ::unlink((Folder() + "/" + std::to_string(i)).c_str());
  ::rmdir(Folder().c_str());
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string Confined(std::string_view word) {
  std::string out(word);
  if (out.starts_with('@')) {
    for (char& c : out) {
      if (c == '/') c = '_';
    }
  }
  return out;
}

void WriteFile(int number, std::string_view content) {
  const std::vector<std::string_view> lines = Split(content, '\n');
  std::string confined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) confined.push_back('\n');
    confined += Confined(lines[i]);
  }
  const std::string name = std::to_string(number);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot write an @ file of the fuzz folder");
  std::string_view rest = confined;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    Check(n > 0, "cannot write an @ file of the fuzz folder");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

struct Run {
  cli::ParseOutcome outcome;
  std::string values;  // every target, for comparison
};

Run Evaluate(const std::vector<std::string>& argv_words) {
  cli::testing::ServiceOptions options;
  std::vector<std::string> storage = argv_words;
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  options.command_line.SetArguments(static_cast<int>(argv.size()), argv.data());
  Run run;
  run.outcome = cli::CommandLineAccess::Evaluate(options.command_line, [](int fd) {
    Check(fd == 1 || fd == 2, "the width asked for a descriptor other than 1 or 2");
    return cli::OutputWidth(fd);
  });
  const cli::ParseOutcome& outcome = run.outcome;
  if (outcome.end) {
    Check(outcome.fd == 1 || outcome.fd == 2, "output to a descriptor other than 1 or 2");
    Check(outcome.status == 0 || outcome.status == 1, "an exit status other than 0 or 1");
    if (outcome.status == 1) {
      Check(outcome.fd == 2, "an error not on standard error");
      Check(outcome.text.find(": error: ") != std::string::npos &&
                outcome.text.ends_with(", try --help\n"),
            "an error without its frame", outcome.text);
    }
  } else {
    Check(outcome.text.empty(), "text without an end", outcome.text);
    // Set-up goes on: every option that was not given holds its default.
    const cli::CommandLine& line = options.command_line;
    if (!line.Given("scrape_uri")) Check(options.scrape_uri.empty(), "scrape_uri not default");
    if (!line.Given("insecure")) Check(!options.insecure, "insecure not default");
    if (!line.Given("config")) {
      Check(options.config_path == "/etc/kelda-exporter/tarnwick.yaml", "config not default");
    }
    if (!line.Given("rate_limit_interval")) {
      Check(options.interval == std::chrono::seconds(1), "rate_limit_interval not default");
    }
    if (!line.Given("rate_limit_size")) Check(options.size == 100, "rate_limit_size not default");
    if (!line.Given("use_ratelimit")) Check(!options.use_ratelimit, "use_ratelimit not default");
  }
  run.values = options.scrape_uri + '\n' + (options.insecure ? "1" : "0") + '\n' +
               options.config_path + '\n' + std::to_string(options.interval.count()) + '\n' +
               std::to_string(options.size) + '\n' + (options.use_ratelimit ? "1" : "0");
  return run;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarnwick::fuzz;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-fuzz-cli-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr, "cannot make the fuzz folder", pattern);
  Folder() = pattern;
  Check(::chdir(pattern.c_str()) == 0, "cannot enter the fuzz folder", pattern);
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = Split(input, '\0');
  for (int i = 1; i <= kFiles; ++i) {
    if (static_cast<size_t>(i) < parts.size()) {
      WriteFile(i, parts[static_cast<size_t>(i)]);
    } else {
      ::unlink(std::to_string(i).c_str());
    }
  }

  const std::vector<std::string_view> lines = Split(parts[0], '\n');
  ::setenv("COLUMNS", std::string(lines[0]).c_str(), 1);

  std::vector<std::string> argv_words;
  if (lines.size() > 1) argv_words.emplace_back(lines[1]);
  for (size_t i = 2; i < lines.size(); ++i) argv_words.push_back(Confined(lines[i]));

  const Run first = Evaluate(argv_words);
  const Run second = Evaluate(argv_words);
  Check(first.outcome.end == second.outcome.end && first.outcome.fd == second.outcome.fd &&
            first.outcome.status == second.outcome.status &&
            first.outcome.text == second.outcome.text && first.values == second.values,
        "the same command line gave two answers", [&] {
          return Versus(first.outcome.text + first.values, second.outcome.text + second.values);
        });
  return 0;
}
