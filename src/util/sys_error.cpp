#include "util/sys_error.h"

#include <cstring>

namespace tarnwick::util {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return LowerFirst(::strerror_r(errnum, buf, sizeof buf));
}

Error SysError(std::string_view operation, std::string_view path, int errnum) {
  std::string msg;
  msg.append(operation).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg));
}

Error SysError(std::string_view operation, std::string_view path, std::string_view second_path,
               int errnum) {
  std::string msg;
  msg.append(operation).append(" ").append(path).append(" ").append(second_path);
  msg.append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg));
}

}  // namespace tarnwick::util
