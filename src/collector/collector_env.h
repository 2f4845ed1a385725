// The collector's one seam to the operating system: the module check's child process and the
// status fetch.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/process_runner.h"
#include "collector/scrape_options.h"
#include "collector/status_parser.h"
#include "util/cancel.h"
#include "util/error.h"

namespace tarnwick::collector {

// What the collector asks of the system, behind one interface so that tests can put a fake in
// its place and reach every branch of the collector's own logic without a stand-in program or
// server. The default forwards to RunProgram (process_runner.h) and FetchStatus
// (scrape_options.h), whose contracts these follow.
//
// Thread-safety: implementations must allow calls from several threads at once.
class CollectorEnv {
 public:
  virtual ~CollectorEnv() = default;
  // Where name is found on the service's PATH (FindProgram).
  virtual ProgramLocation FindProgram(const std::string& name) = 0;
  // cancel may be null; resolved_path may be empty (then PATH is searched).
  virtual util::Result<std::string> RunProgram(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout,
                                               util::CancelToken* cancel,
                                               const std::string& resolved_path) = 0;
  virtual util::Result<StatusValues> FetchStatusData(const std::string& url,
                                                     const ScrapeOptions& options,
                                                     std::function<bool(std::string_view)> keep,
                                                     util::CancelToken* cancel) = 0;
  // The same fetch into a parser of the caller's, for the extended metrics, which read more of
  // the page than its values. By default the real fetch; a fake may feed the parser instead.
  virtual util::Result<StatusValues> FetchStatusPage(const std::string& url,
                                                     const ScrapeOptions& options,
                                                     StatusParser& parser,
                                                     util::CancelToken* cancel);
};

// The real child processes and fetches; lives as long as the process.
CollectorEnv& DefaultEnv();

}  // namespace tarnwick::collector
