// The byte-size reader. Every error is one of its three kinds with its exact text; a size
// reads the same with white space after it and with a thousands comma after its first digit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "logger/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const util::Result<uint64_t> read = logger::ParseByteSize(text);
  if (!read.ok()) {
    const std::string& message = read.error().message();
    const bool number_error =
        message.starts_with("strconv.ParseFloat: parsing \"") &&
        (message.ends_with("\": invalid syntax") || message.ends_with("\": value out of range"));
    Check(number_error || message.starts_with("unhandled size name: ") ||
              message == "too large: " + text,
          "an error of another form", message);
    return 0;
  }
  const util::Result<uint64_t> spaced = logger::ParseByteSize(text + " \t");
  Check(spaced.ok() && *spaced == *read, "white space after the unit changed the size", text);
  if (text[0] >= '0' && text[0] <= '9') {
    const std::string comma = text.substr(0, 1) + "," + text.substr(1);
    const util::Result<uint64_t> with_comma = logger::ParseByteSize(comma);
    Check(with_comma.ok() && *with_comma == *read, "a thousands comma changed the size", comma);
  }
  return 0;
}
