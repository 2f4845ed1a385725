// The rotating log file: appends whole lines, rotating by size and age.
//
// Not thread-safe: the process logger calls it under its own mutex, one line at a time.
// The service may run as root with a log folder others can write to, so the live file is never
// opened through a symbolic link, and every rename and creation is made relative to one open
// descriptor of the log folder: a link swapped in mid-rotation cannot redirect a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logger/rotator_env.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/fd.h"

namespace tarnwick::logger {

class FileRotator {
 public:
  // Creates the directory of path (with its parents) when it is missing; opens nothing.
  // Folders it creates are made one by one relative to their parent, never through a link.
  FileRotator(std::string path, int64_t max_size, util::Duration max_age,
              RotatorEnv& env = SystemRotatorEnv());
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Appends one line; returns the bytes written and the error, if any.
  struct WriteResult {
    size_t written;
    util::Error error;
  };
  WriteResult Write(std::string_view line);

  // Closes the live file, if one is open. Afterwards no descriptor is held, even when closing
  // failed; a later Write opens the live file again.
  util::Error Close();

 private:
  util::Error setupCurrent();
  bool shouldRotate();
  util::Error rotate();
  std::string getLogPath(int index) const;
  // Creates basePath_ afresh (read-write, truncated, 0666) as the live file.
  util::Error createCurrent();
  // Opens the log folder as the anchor of the next live file; keeps an open one.
  util::Error openFolder();
  bool existsInFolder(const std::string& name);
  // Closes the live file and forgets its descriptor, whether or not the close succeeded.
  util::Error closeCurrent();

  // Members in lower camel case: basePath, maxSize, maxAge and keepFiles are the rotator's
  // fixed names, and the rest follow them.
  std::string basePath_;
  std::string folderPath_;
  std::string baseName_;  // the live file's name inside the folder
  int64_t maxSize_;
  util::Duration maxAge_;
  RotatorEnv& env_;
  util::UniqueFd folder_;  // opened with each live file, so a folder moved away is let go
  util::UniqueFd current_;
  int64_t size_ = 0;
  // The age is measured on the steady clock when the rotator created the file itself, and
  // on the wall clock when it adopted an existing file's modification time.
  bool startIsSteady_ = true;
  std::chrono::steady_clock::time_point steadyStart_{};
  std::chrono::system_clock::time_point wallStart_{};
  int keepFiles_ = 5;
};

std::unique_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size,
                                            util::Duration max_age);

}  // namespace tarnwick::logger
