#include "collector/collector_env.h"

#include "collector/process_runner.h"
#include "collector/status_fetcher.h"

namespace tarnwick::collector {
namespace {

class SystemEnv : public CollectorEnv {
 public:
  util::Result<std::string> RunProgram(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) override {
    return collector::RunProgram(program, args, timeout);
  }
  util::Result<StatusValues> FetchStatusData(const std::string& url, bool insecure,
                                             std::function<bool(std::string_view)> keep) override {
    return collector::FetchStatusData(url, insecure, std::move(keep));
  }
};

}  // namespace

util::Result<StatusValues> CollectorEnv::FetchStatusPage(const std::string& url, bool insecure,
                                                         StatusParser& parser) {
  return collector::FetchStatusData(url, insecure, parser);
}

CollectorEnv& DefaultEnv() {
  // Never destroyed: collections may still run while the process exits.
  static SystemEnv* const env = new SystemEnv;
  return *env;
}

}  // namespace tarnwick::collector
