// System-call failures as "<operation> <path>: <description>".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::util {

// The text with its first letter, if an ASCII capital, in lower case: the form of every error
// description this program writes ("connection refused", "end of stream").
std::string LowerFirst(std::string text);

// The system's message for errnum with its first letter in lower case ("no such file or
// directory"), the form every file error of this program uses.
std::string ErrnoText(int errnum);

// "open /etc/x.yaml: no such file or directory".
Error SysError(std::string_view operation, std::string_view path, int errnum);

// "rename /var/log/a.log /var/log/a.log.1: permission denied".
Error SysError(std::string_view operation, std::string_view path, std::string_view second_path,
               int errnum);

}  // namespace tarnwick::util
