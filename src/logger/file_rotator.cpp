#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/sys_error.h"

namespace tarnwick::logger {
namespace {

// All but the last element of path; "." for a bare file name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p, one element at a time relative to its parent's descriptor, 0755 each. An element
// that is a symbolic link stops the walk: a folder is never created through a link someone
// else may have planted. Failures are left for the first write to report.
void MakeDirectories(RotatorEnv& env, const std::string& dir) {
  util::UniqueFd parent(env.OpenFolder(dir.front() == '/' ? "/" : "."));
  if (!parent) return;
  size_t start = 0;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = env.OpenAt(parent.get(), name, flags, 0);
    if (next < 0 && errno == ENOENT) {
      if (env.MkdirAt(parent.get(), name, 0755) != 0 && errno != EEXIST) return;
      next = env.OpenAt(parent.get(), name, flags, 0);
    }
    if (next < 0) return;
    parent.reset(next);
  }
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t max_size, util::Duration max_age,
                         RotatorEnv& env)
    : basePath_(std::move(path)),
      folderPath_(DirectoryOf(basePath_)),
      baseName_(BaseNameOf(basePath_)),
      maxSize_(max_size),
      maxAge_(max_age),
      env_(env) {
  util::UniqueFd existing(env_.OpenFolder(folderPath_));
  if (!existing && errno == ENOENT) MakeDirectories(env_, folderPath_);
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            util::Duration max_age) {
  return std::make_unique<FileRotator>(std::move(path), max_size, max_age);
}

std::string FileRotator::getLogPath(int index) const {
  return basePath_ + "." + std::to_string(index);
}

util::Error FileRotator::openFolder() {
  if (folder_) return {};
  const int fd = env_.OpenFolder(folderPath_);
  if (fd < 0) {
    // The texts a user saw before the folder was opened on its own: a missing folder fails
    // the open of the file, anything else the status query of the path.
    if (errno == ENOENT) return util::SysError("open", basePath_, ENOENT);
    return util::SysError("stat", basePath_, errno);
  }
  folder_.reset(fd);
  return {};
}

bool FileRotator::existsInFolder(const std::string& name) {
  struct stat st {};
  return env_.StatAt(folder_.get(), name, &st) == 0;
}

util::Error FileRotator::createCurrent() {
  // O_EXCL with O_NOFOLLOW: whatever appeared at the name since the rename (a link, a file
  // someone else made) is refused rather than followed or truncated.
  const int fd = env_.OpenAt(folder_.get(), baseName_,
                             O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::SysError("open", basePath_, errno);
  current_.reset(fd);
  size_ = 0;
  startIsSteady_ = true;
  steadyStart_ = env_.SteadyNow();
  return {};
}

util::Error FileRotator::setupCurrent() {
  if (current_) return {};
  // A fresh anchor for each live file: the folder may have been moved or replaced meanwhile.
  folder_.reset();
  if (util::Error error = openFolder()) return error;
  struct stat st {};
  if (env_.StatAt(folder_.get(), baseName_, &st) != 0) {
    if (errno == ENOENT) return createCurrent();
    return util::SysError("stat", basePath_, errno);
  }
  // O_NOFOLLOW: a link at the log path (dangling or not) fails with ELOOP and is reported.
  const int fd =
      env_.OpenAt(folder_.get(), baseName_, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return util::SysError("open", basePath_, errno);
  current_.reset(fd);
  size_ = static_cast<int64_t>(st.st_size);
  startIsSteady_ = false;
  wallStart_ = ModificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() {
  if (size_ > maxSize_) return true;
  const util::Duration elapsed =
      startIsSteady_ ? std::chrono::duration_cast<util::Duration>(env_.SteadyNow() - steadyStart_)
                     : std::chrono::duration_cast<util::Duration>(env_.SystemNow() - wallStart_);
  return elapsed > maxAge_;
}

util::Error FileRotator::closeCurrent() {
  // On Linux the number is released even when close fails, and may soon name another file or
  // a socket: UniqueFd forgets it either way, so it is never closed or written again.
  if (const int errnum = current_.close(); errnum != 0) {
    return util::SysError("close", basePath_, errnum);
  }
  return {};
}

util::Error FileRotator::rotate() {
  if (util::Error error = closeCurrent()) return error;
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string name = baseName_ + "." + std::to_string(i);
    if (!existsInFolder(name)) continue;
    if (i + 1 == keepFiles_) {
      // Like remove(3): an empty folder in the way goes too.
      if (env_.UnlinkAt(folder_.get(), name, 0) != 0 &&
          (errno != EISDIR || env_.UnlinkAt(folder_.get(), name, AT_REMOVEDIR) != 0)) {
        return util::SysError("remove", getLogPath(i), errno);
      }
    } else {
      const std::string next = baseName_ + "." + std::to_string(i + 1);
      if (env_.RenameAt(folder_.get(), name, next) != 0) {
        return util::SysError("rename", getLogPath(i), getLogPath(i + 1), errno);
      }
    }
  }
  if (env_.RenameAt(folder_.get(), baseName_, baseName_ + ".1") != 0) {
    return util::SysError("rename", basePath_, getLogPath(1), errno);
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
    const ssize_t n = env_.Write(current_.get(), line.data() + written, line.size() - written);
    if (n < 0) return {written, util::SysError("write", basePath_, errno)};
    if (n == 0) return {written, util::SysError("write", basePath_, EIO)};
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return {written, {}};
}

util::Error FileRotator::Close() { return closeCurrent(); }

}  // namespace tarnwick::logger
