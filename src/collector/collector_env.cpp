/*
 * Supplies the process-wide CollectorEnv that forwards each call to the real functions: program
 * lookup uses PATH as read at call time, program runs go to RunProgram, and both status fetches go
 * to FetchStatus. SystemEnv has no members, so concurrent calls share no state of its own.
 */
#include "collector/collector_env.h"

#include <cstdlib>

#include "collector/process_runner.h"
#include "collector/status_fetcher.h"

namespace tarnwick::collector {
namespace {

class SystemEnv : public CollectorEnv {
 public:
  ProgramLocation FindProgram(const std::string& name) override {
    // getenv gives null when PATH is unset, and FindProgram receives that pointer as is.
    return collector::FindProgram(name, std::getenv("PATH"));
  }
  util::Result<std::string> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, util::CancelToken* cancel,
                                       const std::string& resolved_path) override {
    return collector::RunProgram(program, args, timeout, cancel, resolved_path);
  }
  util::Result<StatusValues> FetchStatusData(const std::string& url, const ScrapeOptions& options,
                                             std::function<bool(std::string_view)> keep,
                                             util::CancelToken* cancel) override {
    // A fresh parser for each call keeps only the keys that keep accepts, so concurrent fetches
    // never share a parser.
    StatusParser parser(std::move(keep));
    return collector::FetchStatus(url, options, parser, cancel);
  }
};

}  // namespace

util::Result<StatusValues> CollectorEnv::FetchStatusPage(const std::string& url,
                                                         const ScrapeOptions& options,
                                                         StatusParser& parser,
                                                         util::CancelToken* cancel) {
  return collector::FetchStatus(url, options, parser, cancel);
}

CollectorEnv& DefaultEnv() {
  // Never destroyed: collections may still run while the process exits.
  static SystemEnv* const env = new SystemEnv;
  return *env;
}

}  // namespace tarnwick::collector
