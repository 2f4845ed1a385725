/*
 * Drives WebConfigWatcher with a fake steady clock kept in an atomic, so whether a Current() call
 * looks at the file again depends only on how far the test has moved that clock. The fixture
 * writes a valid file, loads it and hands the result to the watcher as its starting configuration.
 * The tests cover the one-second interval and the reuse of one object while nothing changes. They
 * also check that an invalid, empty or removed file leaves the last good configuration in force,
 * and that readers on several threads stay consistent during rewrites.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/logger_hooks.h"
#include "unit/temp_files.h"
#include "webconfig/web_config.h"

namespace tarnwick::webconfig {
namespace {

// Collects the process logger's lines for the life of the object.
class CapturedLog {
 public:
  // Points the logger at a hook that appends each line under the mutex; returning a default Error,
  // which is false, reports the write as done.
  CapturedLog() {
    logger::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
      return util::Error();
    });
  }
  // Restores the normal logger, so later tests never call back into a destroyed object.
  ~CapturedLog() { logger::ResetLoggerForTesting(); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Overlapping hits count, because each search restarts one byte past the last hit: "aa" in "aaa"
  // counts 2.
  size_t Count(std::string_view fragment) {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Two different stored hashes; whichever one Current() reports shows which version of the file is
// in force.
constexpr const char* kHashA = "$2y$04$T11I7eEXKX36zmahHRl.DuYYByskfFkDr8DNHIdhx2f.oxX8tQ64q";
constexpr const char* kHashB = "$2y$05$3iZXcTW5a6fv3eaEDCNWCevPoyYVAdtLD7aPaA24LLZM9xCH9Sjoa";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string users(const char* hash) {
  return std::string("basic_auth_users:\n  alice: '") + hash + "'\n";
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("web.yml");
    writeFile(path_, users(kHashA));
    auto initial = LoadWebConfig(path_);
    ASSERT_TRUE(initial.ok());
    // The clock lambda reads now_, which is declared before watcher_ and so outlives it.
    watcher_ = std::make_unique<WebConfigWatcher>(path_, *initial, [this] { return now_.load(); });
  }
  void advance(std::chrono::milliseconds by) { now_.store(now_.load() + by); }
  std::string hashInForce() { return watcher_->Current()->basic_auth_users.at("alice"); }

  test_files::TempDir dir_;
  std::string path_;
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
  std::unique_ptr<WebConfigWatcher> watcher_;
};

TEST_F(WatcherTest, LooksAtTheFileAtMostOnceASecond) {
  writeFile(path_, users(kHashB));
  EXPECT_EQ(hashInForce(), kHashA);
  // At 999 ms after the load the file is not looked at, so the old hash is still in force.
  advance(std::chrono::milliseconds(999));
  EXPECT_EQ(hashInForce(), kHashA);
  // At exactly 1000 ms the check runs and picks up the new hash.
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(hashInForce(), kHashB);
  // Unchanged files give the same object: no reload without a change.
  advance(std::chrono::seconds(5));
  // Nothing has changed since, so a later check must return this same shared pointer.
  auto first = watcher_->Current();
  advance(std::chrono::seconds(5));
  EXPECT_EQ(watcher_->Current(), first);
}

TEST_F(WatcherTest, AnInvalidFileKeepsTheLastGoodOneAndIsLoggedOnce) {
  CapturedLog log;
  writeFile(path_, "basic_auth_users:\n  alice: not-a-hash\n");
  // Three checks one second apart all meet the same invalid file, and together they must produce a
  // single log entry.
  for (int i = 0; i < 3; ++i) {
    advance(std::chrono::seconds(1));
    EXPECT_EQ(hashInForce(), kHashA);
  }
  EXPECT_EQ(log.Count("Failed to reload web config file, keeping the last good one"), 1u)
      << log.Text();
  // The log carries the decoder's own message, including the line and key path.
  EXPECT_EQ(log.Count("line 2: basic_auth_users.alice: not a bcrypt hash"), 1u) << log.Text();
  EXPECT_NE(log.Text().find("level=error"), std::string::npos) << log.Text();

  // An emptied file (an editor about to write it anew) is refused like an invalid one.
  writeFile(path_, "");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(hashInForce(), kHashA);

  // A removed file is a failure too, never an open endpoint.
  std::remove(path_.c_str());
  advance(std::chrono::seconds(1));
  EXPECT_EQ(hashInForce(), kHashA);

  writeFile(path_, users(kHashB));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(hashInForce(), kHashB);
}

TEST_F(WatcherTest, ManyThreadsSeeOneConfigurationAtATime) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // A file caught half-written must never be taken for one without users.
        const std::shared_ptr<const WebConfig> config = watcher_->Current();
        const auto& in_force = config->basic_auth_users;
        const auto alice = in_force.find("alice");
        // A failing ASSERT only returns from the lambda, which ends that reader's loop.
        ASSERT_NE(alice, in_force.end());
        ASSERT_TRUE(alice->second == kHashA || alice->second == kHashB);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Alternates between the two hashes, starting with kHashB because i begins at 0.
    writeFile(path_, users(i % 2 ? kHashA : kHashB));
    advance(std::chrono::seconds(1));
    // Gives the readers time to call Current() between rewrites.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
}  // namespace tarnwick::webconfig
