// Shared helpers of the logger tests: temporary folders, captured standard streams, files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/logger_hooks.h"
#include "unit/temp_files.h"

namespace tarnwick::logger::testing {

using test_files::ReadFile;
using test_files::TempDir;

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Redirects a descriptor (1 or 2) into a temporary file until Take() or destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(dir_.File("captured")) {
    saved_ = ::dup(fd_);
    const int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~CapturedFd() { Restore(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written so far; the descriptor is restored.
  std::string Take() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Every test starts and ends with the logger as at process start, and standard error taken
// for something other than a terminal.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLoggerForTesting();
    SetStderrTerminalForTesting(false);
  }
  void TearDown() override {
    ResetLoggerForTesting();
    SetStderrTerminalForTesting(std::nullopt);
  }
};

}  // namespace tarnwick::logger::testing
