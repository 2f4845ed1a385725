// Byte sizes written as text: "10MB", "1.5 KiB", "1,024k", "512".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace tarnwick::logger {

// The number is the leading run of decimal digits (of any script), "." and ","; commas are
// dropped and the rest read as a decimal double. The unit is what follows, trimmed and
// lower-cased: b, k/kb ... e/eb (powers of 1000), ki/kib ... ei/eib (powers of 1024), or none.
// The product is cut toward zero. Errors: the number reader's syntax and range errors,
// "unhandled size name: <unit>", "too large: <text>" for 2^64 bytes or more.
util::Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace tarnwick::logger
