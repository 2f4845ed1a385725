// "@" argument files: reading, expansion in place, and the bounds on nesting and size.
#include "cli/arg_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "unit/cli/test_options.h"
#include "unit/temp_files.h"

namespace tarnwick::cli {
namespace {

using testing::ServiceOptions;

class ArgumentFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string Error(const std::string& message) {
    return "tarnwick: error: " + message + ", try --help\n";
  }

  test_files::TempDir dir_;
};

TEST_F(ArgumentFiles, LinesAreWordsInPlace) {
  const std::string args = Write("args", "--config\n# comment\n/tmp/x.yaml\n");
  ServiceOptions options;
  ASSERT_FALSE(options.Parse({"@" + args}).end);
  EXPECT_EQ(options.config_path, "/tmp/x.yaml");

  // The words take the place of the "@" word: a file can end in an option whose value follows.
  const std::string option_only = Write("option-only", "-s");
  ServiceOptions in_place;
  ASSERT_FALSE(in_place.Parse({"@" + option_only, "http://h/"}).end);
  EXPECT_EQ(in_place.scrape_uri, "http://h/");

  // Lines are taken literally: spaces stay, an empty line is an empty value, a "#" that does
  // not start the line is kept, "\r\n" is a line break, and the last line needs no break.
  const std::string literal = Write("literal", "-s\n  a b #c \r\n--config\n\n--rate_limit_size\n7");
  ServiceOptions words;
  ASSERT_FALSE(words.Parse({"@" + literal}).end);
  EXPECT_EQ(words.scrape_uri, "  a b #c ");
  EXPECT_EQ(words.config_path, "");
  EXPECT_EQ(words.size, 7);

  // Nested files, and a value that comes from a file.
  const std::string inner = Write("inner", "--insecure\n");
  const std::string outer = Write("outer", "@" + inner + "\n--use_ratelimit\n");
  const std::string value = Write("value", "/from/file\n");
  ServiceOptions nested;
  ASSERT_FALSE(nested.Parse({"@" + outer, "--config", "@" + value}).end);
  EXPECT_TRUE(nested.insecure);
  EXPECT_TRUE(nested.use_ratelimit);
  EXPECT_EQ(nested.config_path, "/from/file");

  // An empty file gives no words; words after "--" are never expanded.
  const std::string empty = Write("empty", "");
  ServiceOptions none;
  EXPECT_FALSE(none.Parse({"@" + empty}).end);
  EXPECT_EQ(ServiceOptions().Parse({"--", "@" + empty}).text, Error("unexpected @" + empty));
  // An attached value is never expanded.
  ServiceOptions attached;
  ASSERT_FALSE(attached.Parse({"--config=@" + empty}).end);
  EXPECT_EQ(attached.config_path, "@" + empty);
}

TEST_F(ArgumentFiles, FailuresNameTheFile) {
  const std::string missing = dir_.File("missing");
  EXPECT_EQ(ServiceOptions().Parse({"@" + missing}).text,
            Error("failed to open arguments file \"" + missing + "\": open " + missing +
                  ": no such file or directory"));
  const std::string folder = dir_.path();
  EXPECT_EQ(ServiceOptions().Parse({"@" + folder}).text,
            Error("failed to read arguments from \"" + folder + "\": read " + folder +
                  ": is a directory"));
  // A failing file named where a value belongs reports the file, not a missing value.
  EXPECT_EQ(ServiceOptions().Parse({"--config", "@" + missing}).text,
            Error("failed to open arguments file \"" + missing + "\": open " + missing +
                  ": no such file or directory"));
  // A bare "@" inside a file.
  const std::string bare = Write("bare", "@\n");
  EXPECT_EQ(ServiceOptions().Parse({"@" + bare}).text,
            Error("expected @ file to expand arguments from"));
  // Files are read when matching reaches them.
  EXPECT_EQ(ServiceOptions().Parse({"--bogus", "@" + missing}).text,
            Error("unknown long flag '--bogus'"));
}

TEST_F(ArgumentFiles, LinesUpTo65536BytesWithTheirBreak) {
  const std::string longest(65535, 'a');
  const std::string too_long(65536, 'a');
  const struct {
    std::string content;
    bool ok;
  } cases[] = {
      {longest + "\n", true},    {longest, true},   {"x\n" + longest + "\nx\n", true},
      {too_long + "\n", false},  {too_long, false}, {std::string(65534, 'a') + "\r\n", true},
      {longest + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    const std::string path = Write("long", c.content);
    util::Result<std::vector<std::string>> words = ReadArgumentsFile(path, 10);
    ASSERT_EQ(words.ok(), c.ok) << words.error().message();
    if (c.ok) {
      EXPECT_EQ(words->size(), c.content.starts_with("x") ? 3u : 1u);
    } else {
      EXPECT_EQ(words.error().message(),
                "failed to read arguments from \"" + path + "\": read " + path +
                    ": line too long (the limit is 65536 bytes with the line break)");
    }
  }
}

TEST_F(ArgumentFiles, NestingStopsAtTenLevels) {
  // A file that names itself; the bound is a matching failure, reported before the repeated
  // option that storing would find.
  const std::string self = dir_.File("self");
  const std::string nested_error = Error("failed to read arguments from \"" + self +
                                         "\": @ files nested more than 10 levels deep");
  Write("self", "@" + self + "\n");
  EXPECT_EQ(ServiceOptions().Parse({"@" + self}).text, nested_error);
  Write("self", "--insecure\n@" + self + "\n");
  EXPECT_EQ(ServiceOptions().Parse({"@" + self}).text, nested_error);

  // A chain of ten files is read; an eleventh level is refused.
  auto chain = [this](int levels) {
    Write("level" + std::to_string(levels), "--insecure\n");
    for (int level = levels - 1; level >= 1; --level) {
      Write("level" + std::to_string(level),
            "@" + dir_.File("level" + std::to_string(level + 1)) + "\n");
    }
    return "@" + dir_.File("level1");
  };
  ServiceOptions ten;
  EXPECT_FALSE(ten.Parse({chain(10)}).end);
  EXPECT_TRUE(ten.insecure);
  EXPECT_EQ(ServiceOptions().Parse({chain(11)}).text,
            Error("failed to read arguments from \"" + dir_.File("level11") +
                  "\": @ files nested more than 10 levels deep"));
}

TEST_F(ArgumentFiles, AtMostOneHundredThousandWordsInAll) {
  const std::string empty = Write("empty", "");
  std::string lines;
  for (int i = 0; i < 60000; ++i) lines += "@" + empty + "\n";
  const std::string many = Write("many", lines);
  // 60,000 words are fine once; a second reading would pass 100,000.
  EXPECT_FALSE(ServiceOptions().Parse({"@" + many}).end);
  EXPECT_EQ(ServiceOptions().Parse({"@" + many, "@" + many}).text,
            Error("failed to read arguments from \"" + many +
                  "\": @ files hold more than 100000 words in all"));

  // The bound counts words, not lines: comments are free.
  const std::string three = Write("three", "a\n#\nb\n\n");
  EXPECT_TRUE(ReadArgumentsFile(three, 3).ok());
  EXPECT_FALSE(ReadArgumentsFile(three, 2).ok());
}

}  // namespace
}  // namespace tarnwick::cli
