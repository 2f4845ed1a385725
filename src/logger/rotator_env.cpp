/*
 * Supplies the real operating-system environment for the rotating log file. Each method passes
 * straight to the matching clock or system call. The open, openat and write calls go through
 * util::RetryOnEintr; the others make one plain call. A single instance is created on first use
 * and handed out by reference.
 */
#include "logger/rotator_env.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/fd.h"

namespace tarnwick::logger {
namespace {

class SystemEnv final : public RotatorEnv {
 public:
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point SystemNow() override {
    return std::chrono::system_clock::now();
  }
  int OpenFolder(const std::string& path) override {
    return util::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  int OpenAt(int folder, const std::string& name, int flags, mode_t mode) override {
    return util::RetryOnEintr([&] { return ::openat(folder, name.c_str(), flags, mode); });
  }
  // AT_SYMLINK_NOFOLLOW makes the result describe a symbolic link itself, not its target, which is
  // the lstat-like contract the interface declares.
  int StatAt(int folder, const std::string& name, struct stat* st) override {
    return ::fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  }
  int MkdirAt(int folder, const std::string& name, mode_t mode) override {
    return ::mkdirat(folder, name.c_str(), mode);
  }
  int RenameAt(int folder, const std::string& from, const std::string& to) override {
    // Both names resolve against the same folder descriptor, so a rename stays inside the log
    // folder.
    return ::renameat(folder, from.c_str(), folder, to.c_str());
  }
  int UnlinkAt(int folder, const std::string& name, int flags) override {
    return ::unlinkat(folder, name.c_str(), flags);
  }
  ssize_t Write(int fd, const char* data, size_t size) override {
    return util::RetryOnEintr([&] { return ::write(fd, data, size); });
  }
};

}  // namespace

RotatorEnv& SystemRotatorEnv() {
  // Function-local static initialisation runs once even when several threads make the first call
  // together, so all callers share one object.
  static SystemEnv* const env = new SystemEnv();  // never destroyed: loggers outlive main
  return *env;
}

}  // namespace tarnwick::logger
