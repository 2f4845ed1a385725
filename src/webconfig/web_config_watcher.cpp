#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <tuple>

#include "logger/logger.h"
#include "webconfig/web_config.h"

namespace tarnwick::webconfig {
namespace {

constexpr std::chrono::seconds kCheckInterval{1};

// What stat tells of a file, enough to notice a rewrite, a rename over it or its removal.
using FileStamp = std::tuple<int, dev_t, ino_t, off_t, int64_t, int64_t>;

FileStamp stampOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {errno, 0, 0, 0, 0, 0};
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return {0, status.st_dev, status.st_ino, status.st_size, ns(status.st_mtim), ns(status.st_ctim)};
}

// The configuration file and every file it names: a renewed certificate counts as a change.
std::vector<FileStamp> stampsOf(const std::string& path, const WebConfig& config) {
  std::vector<FileStamp> stamps{stampOf(path)};
  const TlsServerConfig& tls = config.tls_server_config;
  for (const std::string* file : {&tls.cert_file, &tls.key_file, &tls.client_ca_file}) {
    if (!file->empty()) stamps.push_back(stampOf(*file));
  }
  return stamps;
}

}  // namespace

struct WebConfigWatcher::State {
  std::string path;
  Clock clock;
  std::atomic<int64_t> next_check_ns{0};  // clock's epoch count; no lock on the fast path

  std::mutex current_mu;  // guards current only
  std::shared_ptr<const WebConfig> current;

  std::mutex reload_mu;                  // one reloader at a time; guards the stamps
  std::vector<FileStamp> good_stamps;    // of the files behind current
  std::vector<FileStamp> failed_stamps;  // of the last invalid version, logged once
};

WebConfigWatcher::WebConfigWatcher(std::string path, std::shared_ptr<const WebConfig> initial,
                                   Clock clock)
    : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
  state_->clock = clock ? std::move(clock) : Clock(std::chrono::steady_clock::now);
  state_->good_stamps = stampsOf(state_->path, *initial);
  state_->current = std::move(initial);
  state_->next_check_ns = (state_->clock() + kCheckInterval).time_since_epoch().count();
}

WebConfigWatcher::~WebConfigWatcher() = default;

std::shared_ptr<const WebConfig> WebConfigWatcher::Current() {
  State& s = *state_;
  auto snapshot = [&s] {
    std::lock_guard lock(s.current_mu);
    return s.current;
  };
  const auto now = s.clock();
  if (now.time_since_epoch().count() < s.next_check_ns.load(std::memory_order_relaxed)) {
    return snapshot();
  }
  // Whoever finds the check due does it; the others go on with what is in force.
  std::unique_lock reload(s.reload_mu, std::try_to_lock);
  if (!reload.owns_lock()) return snapshot();
  if (now.time_since_epoch().count() < s.next_check_ns.load()) return snapshot();
  s.next_check_ns = (now + kCheckInterval).time_since_epoch().count();

  std::shared_ptr<const WebConfig> current = snapshot();
  if (stampsOf(s.path, *current) == s.good_stamps) return current;

  // Stamps taken before reading: a write during the read shows as a change next time.
  std::vector<FileStamp> seen = stampsOf(s.path, *current);
  util::Result<std::shared_ptr<const WebConfig>> loaded = LoadWebConfig(s.path);
  // A file caught while an editor rewrites it in place is empty or cut short; read as it is,
  // it could mean "no users": an open endpoint. An empty file counts as invalid here, and a
  // file that changed during the read is read again at the next check.
  if (std::get<3>(seen.front()) == 0 && std::get<0>(seen.front()) == 0) {
    loaded = util::Error(fmt::format("web config file {}: empty", s.path));
  } else if (loaded.ok() && stampOf(s.path) != seen.front()) {
    s.next_check_ns = now.time_since_epoch().count();
    return current;
  }
  if (!loaded.ok()) {
    if (seen != s.failed_stamps) {
      s.failed_stamps = seen;
      logger::LogFormatted(logger::kErrorLevel,
                           "Failed to reload web config file, keeping the last good one: {}",
                           loaded.error());
    }
    return current;
  }
  s.good_stamps = stampsOf(s.path, **loaded);
  s.good_stamps.front() = seen.front();
  s.failed_stamps.clear();
  {
    std::lock_guard lock(s.current_mu);
    s.current = *loaded;
  }
  logger::LogFormatted(logger::kInfoLevel, "Reloaded web config file {}", s.path);
  return *loaded;
}

}  // namespace tarnwick::webconfig
