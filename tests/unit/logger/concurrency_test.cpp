/*
 * Drives the process logger from eight threads at once into a size-rotated file, then parses every
 * line back to check that no line is torn or interleaved and that each thread's lines keep their
 * order across rotations. LogFromThreadsAndRead does both the logging and the reading. The two
 * tests differ only in the maximum size: one keeps every line within five files, the other forces
 * old files to be dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "test_support.h"

namespace tarnwick::logger {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Thread numbers stay below ten, which the single-digit thread group of the line pattern relies
// on.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2500;

using ConcurrentLoggingTest = testing::LoggerTest;

// Logs from several threads at once, then reads the files from the oldest to the live one.
// Returns, per thread, the line numbers in the order they appear.
std::map<int, std::vector<int>> LogFromThreadsAndRead(const std::string& path, int64_t max_size,
                                                      int* malformed) {
  Init(NewConfig(path, max_size, std::chrono::hours(1)), "info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        LogFormatted(kInfoLevel, "thread {} line {:05d} {}", t, n, std::string(40, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex layout(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)  \[[^\]]+concurrency_test\.cpp:\d+\]:  thread (\d) line (\d{5}) x{40})");
  std::map<int, std::vector<int>> seen;
  *malformed = 0;
  // Rotation shifts files up by one, so ".4" holds the oldest lines and the live file the newest.
  // Reading in this order yields each thread's lines in the order they were logged.
  for (const std::string suffix : {".4", ".3", ".2", ".1", ""}) {
    const std::string text = ReadFile(path + suffix);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::smatch match;
      const std::string line = text.substr(start, end - start);
      if (!std::regex_match(line, match, layout)) {
        ++*malformed;
        continue;
      }
      // Group 3 is the thread and group 4 the line number. Groups 1 and 2 are the fraction and the
      // offset of the timestamp.
      seen[std::stoi(match[3])].push_back(std::stoi(match[4]));
    }
    if (start != text.size()) ++*malformed;  // a line cut short
  }
  return seen;
}

TEST_F(ConcurrentLoggingTest, LinesStayWholeAndNoneIsLostThroughRotations) {
  TempDir dir;
  const std::string path = dir.File("app.log");
  // About 2.5 MB in all: a few rotations, and the five files still hold everything.
  int malformed = 0;
  const auto seen = LogFromThreadsAndRead(path, 700'000, &malformed);
  EXPECT_TRUE(testing::Exists(path + ".2")) << "expected several rotations";
  EXPECT_EQ(malformed, 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, numbers] : seen) {
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kLinesPerThread)) << "thread " << thread;
    // A thread's lines must come back as exactly 0 to 2499 in sequence, so a lost, repeated or
    // reordered line fails here.
    for (int n = 0; n < kLinesPerThread; ++n) ASSERT_EQ(numbers[static_cast<size_t>(n)], n);
  }
}

TEST_F(ConcurrentLoggingTest, LinesStayWholeAndInOrderWhenOldFilesAreDropped) {
  TempDir dir;
  const std::string path = dir.File("app.log");
  int malformed = 0;
  // At 20,000 bytes per file, five files hold roughly 100 KB of the about 2.5 MB written, so most
  // lines are gone and only order and wholeness can be checked.
  const auto seen = LogFromThreadsAndRead(path, 20'000, &malformed);
  EXPECT_EQ(malformed, 0);
  size_t kept = 0;
  for (const auto& [thread, numbers] : seen) {
    kept += numbers.size();
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]);
  }
  EXPECT_LT(kept, static_cast<size_t>(kThreads * kLinesPerThread));
}

}  // namespace
}  // namespace tarnwick::logger
