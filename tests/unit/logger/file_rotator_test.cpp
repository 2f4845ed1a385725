#include "logger/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "logger/rotator_env.h"
#include "test_support.h"

namespace tarnwick::logger {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr util::Duration kDay = std::chrono::hours(24);

class FileRotatorTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& suffix = "") const { return dir_.File("app.log") + suffix; }

  static void Write(FileRotator& rotator, const std::string& line) {
    const auto result = rotator.Write(line);
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_EQ(result.written, line.size());
  }

  // Sets a file's modification time to the given age.
  static void Age(const std::string& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::system_clock::to_time_t(when);
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir_;
};

TEST_F(FileRotatorTest, CreatesTheFolderWithItsParentsButNoFile) {
  const std::string path = dir_.File("a/b/c/app.log");
  FileRotator rotator(path, 100, kDay);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("a/b/c")));
  EXPECT_FALSE(Exists(path));
  Write(rotator, "first\n");
  EXPECT_EQ(ReadFile(path), "first\n");
  // 0755 as requested, less what the umask takes away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(FileRotatorTest, MaximumSizeZeroKeepsOneLinePerFile) {
  FileRotator rotator(Path(), 0, kDay);
  for (int i = 1; i <= 7; ++i) Write(rotator, std::to_string(i) + "\n");
  EXPECT_EQ(ReadFile(Path()), "7\n");
  EXPECT_EQ(ReadFile(Path(".1")), "6\n");
  EXPECT_EQ(ReadFile(Path(".2")), "5\n");
  EXPECT_EQ(ReadFile(Path(".3")), "4\n");
  EXPECT_EQ(ReadFile(Path(".4")), "3\n");
  EXPECT_FALSE(Exists(Path(".5")));
}

TEST_F(FileRotatorTest, MaximumAgeZeroRotatesBeforeEveryWrite) {
  for (util::Duration age : {util::Duration(0), util::Duration(-1)}) {
    TempDir dir;
    const std::string path = dir.File("app.log");
    FileRotator rotator(path, 1'000'000, age);
    Write(rotator, "a\n");
    // The file created for the first write was rotated away at once, still empty.
    EXPECT_EQ(ReadFile(path), "a\n");
    EXPECT_EQ(ReadFile(path + ".1"), "");
    Write(rotator, "b\n");
    EXPECT_EQ(ReadFile(path), "b\n");
    EXPECT_EQ(ReadFile(path + ".1"), "a\n");
    EXPECT_EQ(ReadFile(path + ".2"), "");
  }
}

TEST_F(FileRotatorTest, ASizeEqualToTheMaximumDoesNotRotate) {
  FileRotator rotator(Path(), 4, kDay);
  Write(rotator, "abcd");  // size 4: not above the maximum
  Write(rotator, "e");     // goes in, taking the file past it
  EXPECT_FALSE(Exists(Path(".1")));
  EXPECT_EQ(ReadFile(Path()), "abcde");
  Write(rotator, "f");
  EXPECT_EQ(ReadFile(Path(".1")), "abcde");
  EXPECT_EQ(ReadFile(Path()), "f");
}

TEST_F(FileRotatorTest, AnExistingFileIsAppendedToAndItsSizeCounts) {
  WriteFile(Path(), "old");
  FileRotator rotator(Path(), 4, kDay);
  Write(rotator, "+1");  // 3 bytes counted, not above 4
  EXPECT_EQ(ReadFile(Path()), "old+1");
  Write(rotator, "+2");  // 5 bytes now: rotates first
  EXPECT_EQ(ReadFile(Path(".1")), "old+1");
  EXPECT_EQ(ReadFile(Path()), "+2");
}

TEST_F(FileRotatorTest, AnExistingOversizeOrOldFileRotatesAtTheFirstWrite) {
  WriteFile(Path(), "0123456789");
  {
    FileRotator rotator(Path(), 5, kDay);
    Write(rotator, "new\n");
  }
  EXPECT_EQ(ReadFile(Path(".1")), "0123456789");
  EXPECT_EQ(ReadFile(Path()), "new\n");

  // Small, but last modified two hours ago with a maximum age of one hour.
  Age(Path(), std::chrono::hours(2));
  {
    FileRotator rotator(Path(), 1'000'000, std::chrono::hours(1));
    Write(rotator, "newer\n");
  }
  EXPECT_EQ(ReadFile(Path(".2")), "0123456789");
  EXPECT_EQ(ReadFile(Path(".1")), "new\n");
  EXPECT_EQ(ReadFile(Path()), "newer\n");

  // Modified half an hour ago: still young enough, so appended to.
  Age(Path(), std::chrono::minutes(30));
  {
    FileRotator rotator(Path(), 1'000'000, std::chrono::hours(1));
    Write(rotator, "appended\n");
  }
  EXPECT_EQ(ReadFile(Path()), "newer\nappended\n");
  EXPECT_FALSE(Exists(Path(".3")));
}

TEST_F(FileRotatorTest, ShiftsAroundAMissingNumber) {
  WriteFile(Path(), "live");
  WriteFile(Path(".1"), "one");
  WriteFile(Path(".3"), "three");
  FileRotator rotator(Path(), 0, kDay);
  Write(rotator, "line\n");
  EXPECT_EQ(ReadFile(Path()), "line\n");
  EXPECT_EQ(ReadFile(Path(".1")), "live");
  EXPECT_EQ(ReadFile(Path(".2")), "one");
  EXPECT_FALSE(Exists(Path(".3")));
  EXPECT_EQ(ReadFile(Path(".4")), "three");
}

TEST_F(FileRotatorTest, DropsTheOldestAndLeavesHigherNumbersAlone) {
  WriteFile(Path(), "live");
  for (int i = 1; i <= 4; ++i) WriteFile(Path("." + std::to_string(i)), "n" + std::to_string(i));
  WriteFile(Path(".5"), "by hand");
  FileRotator rotator(Path(), 0, kDay);
  Write(rotator, "line\n");
  EXPECT_EQ(ReadFile(Path(".1")), "live");
  EXPECT_EQ(ReadFile(Path(".2")), "n1");
  EXPECT_EQ(ReadFile(Path(".3")), "n2");
  EXPECT_EQ(ReadFile(Path(".4")), "n3");
  EXPECT_EQ(ReadFile(Path(".5")), "by hand");
}

TEST_F(FileRotatorTest, AFolderThatCannotBeWrittenFailsEveryWrite) {
  // Under a plain file the status query itself fails.
  WriteFile(dir_.File("plain"), "x");
  const std::string under_file = dir_.File("plain/sub/app.log");
  FileRotator blocked(under_file, 100, kDay);
  for (int i = 0; i < 2; ++i) {
    const auto result = blocked.Write("line\n");
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.error.message(), "stat " + under_file + ": not a directory");
  }

  // A folder without write permission: the file cannot be created. Root ignores the mode
  // bits, so it is given sysfs, which refuses new files to everyone.
  std::string path = dir_.File("locked/app.log");
  if (::geteuid() == 0) {
    path = "/sys/tarnwick-logger-test.log";
  } else {
    std::filesystem::create_directory(dir_.File("locked"));
    ::chmod(dir_.File("locked").c_str(), 0555);
  }
  FileRotator locked(path, 100, kDay);
  const auto result = locked.Write("line\n");
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(result.error.message(), "open " + path + ": permission denied");
  if (::geteuid() != 0) ::chmod(dir_.File("locked").c_str(), 0755);
}

TEST_F(FileRotatorTest, AFailedRotationIsRetriedFromTheLiveFile) {
  FileRotator rotator(Path(), 0, kDay);
  Write(rotator, "first\n");
  // ".4" as a folder with something in it cannot be removed.
  std::filesystem::create_directories(Path(".4/keep"));
  WriteFile(Path(".3"), "three");
  const auto failed = rotator.Write("second\n");
  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.error.message(), "remove " + Path(".4") + ": directory not empty");
  EXPECT_EQ(ReadFile(Path()), "first\n");

  // The closed file is not used again: the next write opens the live file afresh and rotates.
  std::filesystem::remove_all(Path(".4"));
  Write(rotator, "third\n");
  EXPECT_EQ(ReadFile(Path()), "third\n");
  EXPECT_EQ(ReadFile(Path(".1")), "first\n");
  EXPECT_EQ(ReadFile(Path(".4")), "three");
}

TEST_F(FileRotatorTest, ARenameFailureNamesBothPaths) {
  FileRotator rotator(Path(), 0, kDay);
  Write(rotator, "first\n");
  // Someone else removed the live file while the rotator held it open.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  const auto failed = rotator.Write("second\n");
  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.error.message(),
            "rename " + Path() + " " + Path(".1") + ": no such file or directory");
  // Starting again from the live file creates it anew.
  Write(rotator, "third\n");
  EXPECT_EQ(ReadFile(Path()), "third\n");
  EXPECT_FALSE(Exists(Path(".1")));
}

TEST_F(FileRotatorTest, CloseForgetsTheFileAndAWriteReopensIt) {
  FileRotator rotator(Path(), 1'000, kDay);
  Write(rotator, "a\n");
  EXPECT_FALSE(rotator.Close());
  EXPECT_FALSE(rotator.Close());  // nothing left to close
  Write(rotator, "b\n");
  EXPECT_EQ(ReadFile(Path()), "a\nb\n");
}

TEST_F(FileRotatorTest, DescriptorsAreClosedOnExec) {
  FileRotator rotator(Path(), 1'000, kDay);
  Write(rotator, "a\n");
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != Path()) continue;
    ++found;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
}

// A link at the log path is never followed, as root least of all: a dangling one would have
// made the rotator create and write its target.
TEST_F(FileRotatorTest, ALinkAtTheLogPathIsNeitherFollowedNorCreatedThrough) {
  const std::string target = dir_.File("target.log");
  struct Case {
    const char* what;
    bool target_exists;
  };
  for (const Case& c : {Case{"dangling", false}, Case{"to a file", true}}) {
    std::filesystem::remove(Path());
    std::filesystem::remove(target);
    if (c.target_exists) WriteFile(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0);
    FileRotator rotator(Path(), 1'000, kDay);
    const auto result = rotator.Write("line\n");
    EXPECT_EQ(result.written, 0u) << c.what;
    EXPECT_EQ(result.error.message(), "open " + Path() + ": too many levels of symbolic links")
        << c.what;
    EXPECT_EQ(Exists(target), c.target_exists) << c.what;
    if (c.target_exists) {
      EXPECT_EQ(ReadFile(target), "precious");
    }
  }

  // A missing folder is not created through a linked parent either.
  std::filesystem::create_directory(dir_.File("elsewhere"));
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), dir_.File("linked").c_str()), 0);
  FileRotator through(dir_.File("linked/sub/app.log"), 1'000, kDay);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("elsewhere/sub")));
  EXPECT_TRUE(through.Write("line\n").error);
}

// An environment whose clock the test moves, and whose writes can be made to fail, so age
// rotation and a full disk are reached without sleeping or filling a disk.
class ScriptedEnv final : public RotatorEnv {
 public:
  std::chrono::steady_clock::time_point SteadyNow() override { return steady_; }
  std::chrono::system_clock::time_point SystemNow() override { return system_; }
  int OpenFolder(const std::string& path) override { return real_.OpenFolder(path); }
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override {
    return real_.OpenAt(folder, name, flags, mode);
  }
  int StatAt(int folder, const std::string& name, struct stat* st) override {
    return real_.StatAt(folder, name, st);
  }
  int MkdirAt(int folder, const std::string& name, mode_t mode) override {
    return real_.MkdirAt(folder, name, mode);
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    return real_.RenameAt(folder, from, to);
  }
  int UnlinkAt(int folder, const std::string& name, int flags) override {
    return real_.UnlinkAt(folder, name, flags);
  }
  ssize_t Write(int fd, const char* data, size_t size) override {
    if (write_room_ < 0) return real_.Write(fd, data, size);
    if (write_room_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = real_.Write(fd, data, std::min(size, static_cast<size_t>(write_room_)));
    if (n > 0) write_room_ -= n;
    return n;
  }

  void Advance(std::chrono::nanoseconds by) {
    steady_ += by;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  ssize_t write_room_ = -1;  // bytes the disk still takes; -1 without limit

 private:
  RotatorEnv& real_ = SystemRotatorEnv();
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point system_ = std::chrono::system_clock::now();
};

TEST_F(FileRotatorTest, AgeIsMeasuredOnTheInjectedClock) {
  ScriptedEnv env;
  FileRotator rotator(Path(), 1'000'000, std::chrono::hours(1), env);
  Write(rotator, "a\n");
  env.Advance(std::chrono::hours(1));  // exactly the maximum: not older than it
  Write(rotator, "b\n");
  EXPECT_FALSE(Exists(Path(".1")));
  env.Advance(std::chrono::seconds(1));
  Write(rotator, "c\n");
  EXPECT_EQ(ReadFile(Path(".1")), "a\nb\n");
  EXPECT_EQ(ReadFile(Path()), "c\n");
}

TEST_F(FileRotatorTest, AFullDiskReportsTheBytesThatWentIn) {
  ScriptedEnv env;
  FileRotator rotator(Path(), 1'000'000, kDay, env);
  env.write_room_ = 3;
  const auto partial = rotator.Write("abcdef\n");
  EXPECT_EQ(partial.written, 3u);
  EXPECT_EQ(partial.error.message(), "write " + Path() + ": no space left on device");
  env.write_room_ = -1;
  Write(rotator, "g\n");
  EXPECT_EQ(ReadFile(Path()), "abcg\n");
}

}  // namespace
}  // namespace tarnwick::logger
