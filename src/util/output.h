// Unbuffered writes to the standard streams.
#pragma once

#include <string_view>

namespace tarnwick::util {

// Writes the whole text to the descriptor with as few write(2) calls as the kernel allows
// (one for anything a pipe takes atomically), retrying on EINTR. Never buffers, so a line
// reaches a pipe at once. Returns false when the descriptor refused the bytes.
bool WriteAll(int fd, std::string_view text);
inline bool WriteStdout(std::string_view text) { return WriteAll(1, text); }
inline bool WriteStderr(std::string_view text) { return WriteAll(2, text); }

}  // namespace tarnwick::util
