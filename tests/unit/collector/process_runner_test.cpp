#include "collector/process_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "unit/collector/test_support.h"
#include "util/fd.h"

namespace tarnwick::collector {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

const milliseconds kLong{10000};

// The tests below run each way a child is started: looked up through PATH by posix_spawnp,
// and at the path found once at start (the collector's way), which starts it differently.
class ProcessRunnerStartTest : public ::testing::TestWithParam<bool> {
 protected:
  // A program that is not an absolute path stands for one that has vanished since the lookup.
  static util::Result<std::string> Run(const std::string& program,
                                       const std::vector<std::string>& args, milliseconds timeout,
                                       util::CancelToken* cancel = nullptr) {
    std::string known_path;
    if (GetParam()) known_path = program.starts_with('/') ? program : "/nonexistent/" + program;
    return RunProgram(program, args, timeout, cancel, known_path);
  }
};

INSTANTIATE_TEST_SUITE_P(BothStarts, ProcessRunnerStartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& start) {
                           return start.param ? "KnownPath" : "ThroughPath";
                         });

TEST_P(ProcessRunnerStartTest, OutcomesAndTheirErrorTexts) {
  testing::TempDir dir;
  struct Case {
    std::string script;  // empty: a program that does not exist
    std::string output;  // when it succeeds
    std::string error;   // when it fails
  };
  const Case cases[] = {
      {"", "", "exec: \"tarnwick-no-such-program\": executable file not found in $PATH"},
      {"echo ' status_module (shared)'", " status_module (shared)\n", ""},
      {"printf 'a'; echo err >&2; printf 'b'", "ab", ""},  // standard error is not captured
      {"cat; echo done", "done\n", ""},                    // standard input is empty
      {"echo partial; exit 1", "", "exit status 1"},
      {"exit 3", "", "exit status 3"},
      {"kill -KILL $$", "", "signal: killed"},
      {"kill -SEGV $$", "", "signal: segmentation fault"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string program = c.script.empty()
                                    ? "tarnwick-no-such-program"
                                    : dir.Script("prog" + std::to_string(n++), c.script);
    util::Result<std::string> result = Run(program, {}, kLong);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, c.output);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(ProcessRunnerTest, FoundThroughPathWithArguments) {
  testing::TempDir dir;
  dir.Script("tarnwick-echo-args", "echo \"$0\" \"$@\"");
  testing::PathPrefix path(dir.path());
  util::Result<std::string> result = RunProgram("tarnwick-echo-args", {"-M", "a b"}, kLong);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, dir.File("tarnwick-echo-args") + " -M a b\n");
}

// A file in PATH that may not be run counts as not found.
TEST(ProcessRunnerTest, NotExecutableIsNotFound) {
  testing::TempDir dir;
  std::ofstream(dir.File("tarnwick-plain")) << "#!/bin/sh\necho hi\n";
  testing::PathPrefix path(dir.path());
  util::Result<std::string> result = RunProgram("tarnwick-plain", {}, kLong);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "exec: \"tarnwick-plain\": executable file not found in $PATH");
  // The same when the path found at start has lost its execute bit since.
  result = RunProgram("tarnwick-plain", {}, kLong, nullptr, dir.File("tarnwick-plain"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "exec: \"tarnwick-plain\": executable file not found in $PATH");
}

// The child gets no descriptor of ours (even one without close-on-exec), a process group of
// its own, an empty signal mask and default signal actions.
TEST_P(ProcessRunnerStartTest, ChildStartsClean) {
  testing::TempDir dir;
  // Deliberately not close-on-exec, and above the descriptors the shell uses for itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 47);
  ::close(opened);
  ASSERT_EQ(leaked, 47);
  const std::string script = dir.Script(
      "clean",
      // The signal state is read first, with built-ins only, before the shell starts children.
      "while read -r name value; do case $name in SigBlk:|SigIgn:) sigs=\"$sigs$name $value\n\";;"
      " esac; done < /proc/$$/status\n"
      "[ -e /proc/$$/fd/47 ] && echo leaked || echo clean; cut -d' ' -f1,5 /proc/$$/stat; printf "
      "\"$sigs\"");
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {
  }, previous_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous_action), 0);

  util::Result<std::string> result = Run(script, {}, kLong);

  sigaction(SIGUSR2, &previous_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(leaked);
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::istringstream lines(*result);
  std::string fds, stat, sig_blocked, sig_ignored;
  std::getline(lines, fds);
  std::getline(lines, stat);
  std::getline(lines, sig_blocked);
  std::getline(lines, sig_ignored);
  EXPECT_EQ(fds, "clean");
  const std::string pid = stat.substr(0, stat.find(' '));
  EXPECT_EQ(stat, pid + " " + pid);  // process group id = its own pid
  EXPECT_EQ(sig_blocked, "SigBlk: 0000000000000000");
  // The shell may ignore signals of its own, but not the SIGUSR2 we ignore.
  const unsigned long ignored =
      std::stoul(sig_ignored.substr(sig_ignored.find(' ') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGUSR2 - 1)), 0u) << sig_ignored;
}

// apachectl is a shell script: its apache2 child keeps the output open after the script has
// gone. At the deadline the whole group is killed and the call returns.
TEST_P(ProcessRunnerStartTest, TimeOutKillsTheWholeGroup) {
  testing::TempDir dir;
  const std::string pid_file = dir.File("grandchild.pid");
  const std::string script =
      dir.Script("hang", "sleep 60 & echo $! > " + pid_file + "; echo started; exit 0");
  const auto start = std::chrono::steady_clock::now();
  util::Result<std::string> result = Run(script, {}, milliseconds(700));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "timed out after 700ms (process group killed)");
  EXPECT_GE(took, milliseconds(690));
  EXPECT_LT(took, milliseconds(5000));
  // The grandchild is gone (or a zombie waiting for its new parent).
  const std::string grandchild = testing::ReadFile(pid_file);
  ASSERT_FALSE(grandchild.empty());
  const pid_t pid = std::stoi(grandchild);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// A child that closes its output but keeps running is still bounded by the deadline.
TEST_P(ProcessRunnerStartTest, TimeOutAfterOutputClosed) {
  testing::TempDir dir;
  const std::string script = dir.Script("quiet", "exec >&-; sleep 60");
  util::Result<std::string> result = Run(script, {}, milliseconds(300));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("timed out after 300ms"));
}

// Children that outlive nothing: many runs at once all get their own output.
TEST_P(ProcessRunnerStartTest, ConcurrentRuns) {
  testing::TempDir dir;
  const std::string script = dir.Script("echo", "echo \"$1\"");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      util::Result<std::string> result = Run(script, {std::to_string(i)}, kLong);
      if (result.ok() && *result == std::to_string(i) + "\n") ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 8);
}

// Runs on one thread whose pipe lands on other descriptor numbers from run to run (held
// descriptors shift it up, then free it again) each get their own output.
TEST_P(ProcessRunnerStartTest, RepeatedRunsFollowThePipe) {
  testing::TempDir dir;
  const std::string script = dir.Script("echo", "echo \"$1\"");
  std::vector<util::UniqueFd> held;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i == 4) held.clear();
    util::Result<std::string> result = Run(script, {std::to_string(i)}, kLong);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(*result, std::to_string(i) + "\n");
    held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
}

// A tripped token ends the run early, both while the output is open and after it closed, and
// takes the whole group down; the token tripped before the start stops the child at once.
TEST_P(ProcessRunnerStartTest, CancellationKillsTheWholeGroup) {
  testing::TempDir dir;
  const std::string pid_file = dir.File("grandchild.pid");
  const std::string open_output =
      dir.Script("hang", "sleep 60 & echo $! > " + pid_file + "; echo started; wait");
  const std::string closed_output = dir.Script("quiet", "exec >&-; sleep 60");
  for (const std::string& script : {open_output, closed_output}) {
    SCOPED_TRACE(script);
    util::CancelToken cancel;
    std::thread tripper([&] {
      std::this_thread::sleep_for(milliseconds(300));
      cancel.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    util::Result<std::string> result = Run(script, {}, kLong, &cancel);
    const auto took = std::chrono::steady_clock::now() - start;
    tripper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "cancelled (process group killed)");
    EXPECT_LT(took, milliseconds(3000));
  }
  const pid_t grandchild = std::stoi(testing::ReadFile(pid_file));
  for (int i = 0; i < 200; ++i) {
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

  util::CancelToken already;
  already.Cancel();
  EXPECT_EQ(Run(open_output, {}, kLong, &already).error().message(),
            "cancelled (process group killed)");
}

// The lookup made once at start: absolute folders only, the first runnable regular file wins,
// and an unset PATH means the system folders.
TEST(ProcessRunnerTest, FindProgramSearchesOnlyAbsoluteFolders) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.File("a"));
  std::filesystem::create_directories(dir.File("b"));
  std::filesystem::create_directories(dir.File("c/prog"));  // a folder of that name
  std::ofstream(dir.File("a/prog")) << "#!/bin/sh\n";       // not executable
  const std::string runnable = dir.Script("b/prog", "true");
  const std::string a = dir.File("a"), b = dir.File("b"), c = dir.File("c");
  struct Case {
    std::string path_env;
    std::string found;
  };
  const Case cases[] = {
      {a + ":" + c + ":" + b, runnable}, {b + "/", b + "/prog"}, {a, ""}, {"", ""}, {":" + a, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path_env);
    ProgramLocation found = FindProgram("prog", k.path_env.c_str());
    EXPECT_EQ(found.path, k.found);
    EXPECT_EQ(found.searched, k.path_env);
  }

  // Empty and relative entries would make the lookup depend on the working directory.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(FindProgram("prog", ":b:./b:.").path, "");
  std::filesystem::current_path(dir.File("b"));
  EXPECT_EQ(FindProgram("prog", "::.").path, "");
  std::filesystem::current_path(previous);

  ProgramLocation sh = FindProgram("sh", nullptr);
  EXPECT_EQ(sh.searched, kSystemSearchPath);
  EXPECT_THAT(sh.path, ::testing::AnyOf("/usr/bin/sh", "/bin/sh"));
  EXPECT_EQ(FindProgram("tarnwick-no-such-program", nullptr).path, "");
}

}  // namespace
}  // namespace tarnwick::collector
