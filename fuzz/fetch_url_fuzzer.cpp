// The status fetch's address reader and redirect resolution. An address that reads prints
// back as one that reads the same; a redirect target resolved against any readable base
// never trips the sanitizers and, when it reads, has no dot segment left in its path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/fetch_url.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Base and reference, split at the first line break.
  const size_t split = input.find('\n');
  const std::string base = input.substr(0, split);
  const std::string reference = split == std::string::npos ? "" : input.substr(split + 1);

  const util::Result<collector::FetchUrl> url = collector::ParseFetchUrl(base);
  if (!url.ok()) return 0;
  const util::Result<collector::FetchUrl> again = collector::ParseFetchUrl(url->Text());
  Check(again.ok() && again->Text() == url->Text() && again->host == url->host &&
            again->port == url->port && again->target == url->target,
        "an address does not read back as itself", base);

  const std::string resolved = collector::ResolveReference(url->Text(), reference);
  const util::Result<collector::FetchUrl> next = collector::ParseFetchUrl(resolved);
  if (next.ok()) {
    const std::string path = next->target.substr(0, next->target.find('?'));
    Check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
              !path.ends_with("/.") && !path.ends_with("/.."),
          "a dot segment survived resolution", resolved);
  }
  return 0;
}
