#include "collector/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "collector/extended_status.h"
#include "util/fd.h"

namespace tarnwick::collector {
namespace {

using exposition::MetricType;

// The whole of a small /proc file, or nothing. Each of these files is made in one piece per
// read, so a read that does not fill the buffer has reached the end: one read instead of two.
std::optional<std::string> readSmallFile(const std::string& path) {
  util::UniqueFd fd(util::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = util::RetryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) return text;
  }
}

std::optional<double> readNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The space-separated fields of self/stat after the command name, which may itself hold
// spaces and parentheses: the fields start after its last ")". fields[0] is field 3 (state).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    const size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    const size_t end = std::min(stat.find_first_of(" \n"), stat.size());
    fields.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return fields;
}

std::optional<double> field(const std::vector<std::string_view>& fields, size_t number) {
  // number counts as proc(5) does, from 1; the vector starts at field 3.
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return readNumber(fields[number - 3]);
}

std::optional<double> bootTime(const std::string& proc_root) {
  const std::optional<std::string> stat = readSmallFile(proc_root + "/stat");
  if (!stat) return std::nullopt;
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return readNumber(std::string_view(*stat).substr(at + 7));
}

// Counted as the client libraries count it: the entries of self/fd listed through a
// descriptor of its own, which is among them. Linux 6.2 and later give procfs's count as the
// folder's size, without opening it; earlier kernels give 0 there, and the folder is read. Any
// other folder's size means something else.
std::optional<double> openFds(const std::string& proc_root) {
  const std::string folder = proc_root + "/self/fd";
  struct stat info {};
  if (proc_root == "/proc" && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_size > 0)
    return static_cast<double>(info.st_size) + 1;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  return count;
}

std::optional<double> maxFds(const std::string& proc_root) {
  const std::optional<std::string> limits = readSmallFile(proc_root + "/self/limits");
  if (!limits) return std::nullopt;
  constexpr std::string_view kRow = "Max open files";
  const size_t at = limits->find(kRow);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*limits).substr(at + kRow.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return readNumber(rest);  // "unlimited" reads as nothing
}

}  // namespace

ProcessStats ReadProcessStats(const std::string& proc_root) {
  ProcessStats stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (const std::optional<std::string> stat = readSmallFile(proc_root + "/self/stat")) {
    const std::vector<std::string_view> fields = statFields(*stat);
    const std::optional<double> user = field(fields, 14), system = field(fields, 15);
    if (user && system && ticks > 0) stats.cpu_seconds = (*user + *system) / ticks;
    stats.virtual_bytes = field(fields, 23);
    if (const std::optional<double> pages = field(fields, 24)) stats.resident_bytes = *pages * page;
    const std::optional<double> start = field(fields, 22), boot = bootTime(proc_root);
    if (start && boot && ticks > 0) stats.start_time_seconds = *boot + *start / ticks;
  }
  stats.open_fds = openFds(proc_root);
  stats.max_fds = maxFds(proc_root);
  return stats;
}

void SendProcessMetrics(exposition::SampleSink& sink, const ProcessStats& stats) {
  struct Family {
    const char* name;
    const char* help;
    MetricType type;
    const std::optional<double>& value;
  };
  // The names and help texts every Prometheus client library uses for its process family.
  const Family families[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       MetricType::kCounter, stats.cpu_seconds},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
       stats.resident_bytes},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
       stats.virtual_bytes},
      {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge, stats.open_fds},
      {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
       stats.max_fds},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       MetricType::kGauge, stats.start_time_seconds},
  };
  static const auto* const descs = [&families] {
    auto* made = new std::vector<std::shared_ptr<const exposition::Desc>>;
    for (const Family& family : families)
      made->push_back(exposition::NewDesc(family.name, family.help, {}));
    return made;
  }();
  for (size_t i = 0; i < std::size(families); ++i) {
    if (families[i].value) SendSample(sink, (*descs)[i], families[i].type, *families[i].value, {});
  }
}

}  // namespace tarnwick::collector
