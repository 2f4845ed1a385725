// What the rotating log file needs from the operating system: clocks and the calls that work
// on the log folder. The real one is the default; tests substitute a clock or a failing call
// to reach a branch without sleeping or needing special files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace tarnwick::logger {

// Each call has the contract of the system call it is named after: -1 with errno on failure.
// Thread-safety: the real environment is stateless; a test's may do as it likes, since one
// rotator calls it from one thread at a time.
class RotatorEnv {
 public:
  virtual ~RotatorEnv() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  virtual std::chrono::system_clock::time_point SystemNow() = 0;
  // open(2) of a folder path (following symbolic links): the rotator's anchor.
  virtual int OpenFolder(const std::string& path) = 0;
  virtual int OpenAt(int folder, const std::string& name, int flags, mode_t mode) = 0;
  virtual int StatAt(int folder, const std::string& name, struct stat* st) = 0;  // lstat-like
  virtual int MkdirAt(int folder, const std::string& name, mode_t mode) = 0;
  virtual int RenameAt(int folder, const std::string& from, const std::string& to) = 0;
  virtual int UnlinkAt(int folder, const std::string& name, int flags) = 0;
  virtual ssize_t Write(int fd, const char* data, size_t size) = 0;
};

// The system itself; lives for the whole process.
RotatorEnv& SystemRotatorEnv();

}  // namespace tarnwick::logger
