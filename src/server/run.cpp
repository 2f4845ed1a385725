#include "server/run.h"

#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <utility>

#include "config/exporter_config.h"
#include "logger/logger.h"
#include "server/server.h"
#include "util/output.h"

namespace tarnwick::server {

constexpr rlim_t kOpenFilesTarget = 65536;

void RaiseOpenFilesLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kOpenFilesTarget
                                                  : std::min(limit.rlim_max, kOpenFilesTarget);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return;
  if (limit.rlim_cur == RLIM_INFINITY) return;
  limit.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

util::Error Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  // Never destroyed: threads that are not joined (io, scrapes, signals) may still use it.
  auto* s = new Server(std::move(name), std::move(version), config::DefaultConfig());
  s->PrintVersion();
  if (util::Error error = s->SetUp()) {
    logger::LogFormatted(logger::kErrorLevel, "SetUp error: {}", error);
    return error;
  }
  std::thread([s] {
    if (util::Error error = s->Run()) {
      logger::LogFormatted(logger::kErrorLevel, "Run error: {}", error);
      s->Error = error;
    }
    s->Exit();
  }).detach();
  s->ExitSignal.Wait();
  s->Stop();
  logger::LogFormatted(logger::kInfoLevel, "Exit exporter server completed");
  return s->Error;
}

int Main(std::string name, std::string version) {
  // A reader of standard output or error that went away must not end the service: the write
  // fails with EPIPE instead and the line is dropped. Sockets already send with MSG_NOSIGNAL;
  // children get the default disposition back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFilesLimit();
  util::Error error = Run(std::move(name), std::move(version));
  if (error) {
    util::WriteStderr(error.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::server
