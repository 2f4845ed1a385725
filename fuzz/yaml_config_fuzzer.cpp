// The configuration file's decoding on arbitrary text, into both records. Beyond not
// crashing: an error that stops decoding before it starts leaves the record as it was,
// decoding a text a second time over its own result changes nothing, no document for the
// settings means no document for the service's record too, and the settings read from a file
// (the streaming reader) agree with the settings decoded from the same text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/exporter_config.h"
#include "config/settings.h"
#include "fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

// Flattens every Config field these checks compare into one string, so two records can be compared
// with == and a mismatch printed in full; MaxAge shows as its tick count.
std::string Describe(const config::Config& c) {
  return "level=" + c.Logging.Level + " log_path=" + c.Logging.LogPath +
         " max_size=" + c.Logging.MaxSize + " max_age=" + std::to_string(c.Logging.MaxAge.count()) +
         " address=" + c.Address + " port=" + std::to_string(c.Port) +
         " metricsPath=" + c.MetricsPath;
}

// The Settings counterpart, used both to compare the text reader with the file reader and to show
// what an error left behind.
std::string Describe(const config::Settings& s) {
  return "scrape_uri=" + s.ScrapeUri + " insecure=" + (s.Insecure ? "true" : "false");
}

// Errors that end decoding before anything is applied: syntax errors and invalid merges.
bool StopsBeforeDecoding(const std::string& message) {
  // A "yaml: " message counts only when it carries neither of the two prefixes of errors that
  // arise during decoding, which may leave some fields already decoded; "yaml: unmarshal errors:
  // ..." therefore promises nothing about the record.
  return message.starts_with("yaml: ") && !message.starts_with("yaml: unmarshal errors:") &&
         !message.starts_with("yaml: cannot decode ");
}

// An empty message means success, and any failure must carry the prefix StopsBeforeDecoding tests,
// or that check would be skipped without notice.
void CheckErrorShape(const std::string& message) {
  Check(message.empty() || message.starts_with("yaml: "), "an error without the yaml prefix",
        message);
}

// Held through a pointer that is never freed, so no destructor runs at exit and RemoveSettingsFile
// can still read the path.
std::string& SettingsPath() {
  static auto* path = new std::string;
  return *path;
}

void RemoveSettingsFile() {
  ::unlink(SettingsPath().c_str());
  // Cutting at the last '/' leaves the mkdtemp folder; rmdir succeeds only once it is empty, hence
  // the unlink first.
  std::string folder = SettingsPath();
  folder.resize(folder.rfind('/'));
  ::rmdir(folder.c_str());
}

void WriteSettingsFile(std::string_view text) {
  // O_TRUNC keeps a short input from leaving the tail of a longer earlier one in the file.
  const int fd = ::open(SettingsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot write the settings file");
  // write may take fewer bytes than asked, so the loop goes on until the whole text is out; a
  // return of 0 is treated as failure rather than retried forever.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    Check(n > 0, "cannot write the settings file");
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarnwick::fuzz;
  CaptureLog();
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwick-fuzz-yaml-XXXXXX";
  // mkdtemp rewrites the six X's in place inside the string's buffer, giving each process its own
  // folder so parallel fuzz jobs never share the settings file.
  Check(::mkdtemp(folder.data()) != nullptr, "cannot make the fuzz folder", folder);
  SettingsPath() = folder + "/settings.yaml";
  std::atexit(RemoveSettingsFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Starting from the defaults lets the comparisons with DefaultConfig see exactly what decoding
  // changed.
  config::Config config = config::DefaultConfig();
  const std::string error = config::DecodeConfig(text, config).message();
  CheckErrorShape(error);
  if (StopsBeforeDecoding(error)) {
    Check(Describe(config) == Describe(config::DefaultConfig()),
          "an error that stops decoding left values behind",
          [&] { return error + "\n " + Describe(config); });
  }
  const std::string once = Describe(config);
  // Decoding the same text over the record it just produced must repeat the error and leave every
  // field as it was.
  const std::string again = config::DecodeConfig(text, config).message();
  Check(again == error, "the second decoding gave another error",
        [&] { return Versus(error, again); });
  Check(Describe(config) == once, "decoding over its own result changed it",
        [&] { return Versus(once, Describe(config)); });

  // Marker values that must survive when no document is found ("EOF") or when decoding stops
  // before it starts.
  config::Settings settings{"http://kept/", true};
  const std::string settings_error = config::DecodeSettings(text, settings).message();
  // With no document for the settings, the service's record must also have decoded nothing: no
  // error and still the defaults.
  if (settings_error == "EOF") {
    Check(error.empty() && once == Describe(config::DefaultConfig()),
          "no document for the settings, one for the service's record",
          [&] { return error + "\n " + once; });
    Check(settings.ScrapeUri == "http://kept/" && settings.Insecure,
          "no document changed the settings", [&] { return Describe(settings); });
  } else {
    CheckErrorShape(settings_error);
  }
  if (StopsBeforeDecoding(settings_error)) {
    Check(settings.ScrapeUri == "http://kept/" && settings.Insecure,
          "an error that stops decoding left settings behind", settings_error);
  }

  // The same bytes go through a real file so UnpackFile's streaming path can be checked against
  // DecodeSettings from identical starting values.
  WriteSettingsFile(text);
  config::Settings from_file{"http://kept/", true};
  const std::string file_error = config::UnpackFile(SettingsPath(), from_file).message();
  Check(file_error == settings_error, "the file reader and the text reader disagree",
        [&] { return Versus(settings_error, file_error); });
  Check(Describe(from_file) == Describe(settings), "the file reader decoded other values",
        [&] { return Versus(Describe(settings), Describe(from_file)); });
  TakeLog();
  return 0;
}
