#include "util/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/sys_error.h"

namespace tarnwick::util {

Result<std::string> ReadSmallFile(const std::string& path, size_t max_size) {
  const UniqueFd fd(RetryOnEintr([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return SysError("open", path, errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&fd, &buffer] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_size) {
      return Error("read " + path + ": longer than " + std::to_string(max_size) + " bytes");
    }
  }
}

}  // namespace tarnwick::util
