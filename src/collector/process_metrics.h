// The process family of the Prometheus client libraries, read from Linux's /proc.
#pragma once

#include <optional>
#include <string>

#include "exposition/sample.h"

namespace tarnwick::collector {

// This process as /proc shows it; a value that could not be read is missing.
struct ProcessStats {
  std::optional<double> cpu_seconds;         // user + system, self/stat
  std::optional<double> resident_bytes;      // self/stat
  std::optional<double> virtual_bytes;       // self/stat
  std::optional<double> open_fds;            // entries of self/fd
  std::optional<double> max_fds;             // soft "Max open files" of self/limits
  std::optional<double> start_time_seconds;  // since the Unix epoch: btime of stat + starttime
};

// Reads the stats of the calling process below proc_root (a folder laid out like /proc:
// self/stat, self/fd, self/limits and stat). Never fails as a whole; thread-safe.
ProcessStats ReadProcessStats(const std::string& proc_root = "/proc");

// Sends process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds, each when its value is known.
void SendProcessMetrics(exposition::SampleSink& sink, const ProcessStats& stats);

}  // namespace tarnwick::collector
