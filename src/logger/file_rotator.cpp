#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/sys_error.h"

namespace tarnwick::logger {
namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// All but the last element of path; "." for a bare file name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

// mkdir -p: every missing element of dir, each with 0755. Failures are left for the first
// write to report, when opening the file fails.
void MakeDirectories(const std::string& dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = dir.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (at == std::string::npos) return;
  }
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size, util::Duration max_age)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age) {
  const std::string dir = DirectoryOf(basePath_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir);
}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            util::Duration max_age) {
  return std::make_unique<FileRotator>(std::move(path), max_size, max_age);
}

std::string FileRotator::getLogPath(int index) const {
  return basePath_ + "." + std::to_string(index);
}

util::Error FileRotator::createCurrent() {
  const int fd = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::SysError("open", basePath_, errno);
  current_ = fd;
  size_ = 0;
  start_is_steady_ = true;
  steady_start_ = std::chrono::steady_clock::now();
  return {};
}

util::Error FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return createCurrent();
    return util::SysError("stat", basePath_, errno);
  }
  const int fd = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return util::SysError("open", basePath_, errno);
  current_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  start_is_steady_ = false;
  wall_start_ = ModificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  const util::Duration elapsed = start_is_steady_
                                     ? std::chrono::duration_cast<util::Duration>(
                                           std::chrono::steady_clock::now() - steady_start_)
                                     : std::chrono::duration_cast<util::Duration>(
                                           std::chrono::system_clock::now() - wall_start_);
  return elapsed > maxAge_;
}

util::Error FileRotator::closeCurrent() {
  if (current_ < 0) return {};
  const int fd = current_;
  // On Linux the number is released even when close fails, and may soon name another file or
  // a socket: never close or write it again.
  current_ = -1;
  if (::close(fd) != 0) return util::SysError("close", basePath_, errno);
  return {};
}

util::Error FileRotator::rotate() {
  if (util::Error error = closeCurrent()) return error;
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string name = getLogPath(i);
    if (!FileExists(name)) continue;
    if (i + 1 == keepFiles_) {
      // Like unlink, but an empty folder in the way goes too.
      if (std::remove(name.c_str()) != 0) return util::SysError("remove", name, errno);
    } else {
      const std::string next = getLogPath(i + 1);
      if (::rename(name.c_str(), next.c_str()) != 0) {
        return util::SysError("rename", name, next, errno);
      }
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return util::SysError("rename", basePath_, first, errno);
  }
  return createCurrent();
}

FileRotator::WriteResult FileRotator::Write(std::string_view line) {
  if (util::Error error = setupCurrent()) return {0, error};
  if (shouldRotate()) {
    if (util::Error error = rotate()) return {0, error};
  }
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(current_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, util::SysError("write", basePath_, errno)};
    }
    if (n == 0) return {written, util::SysError("write", basePath_, EIO)};
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return {written, {}};
}

util::Error FileRotator::Close() { return closeCurrent(); }

}  // namespace tarnwick::logger
