// Waiting for the signals that stop the service.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::server {

// Installs handlers for SIGINT and SIGTERM (they stay installed for the rest of the process),
// calls on_registered, then blocks until the first of the two arrives, logs
// "service received signal: interrupt" (or "terminated") at info and runs callback once.
// Later signals find the handlers still installed and are ignored, so a second signal during
// the stop cannot kill the process. Before the call, both signals keep their default action.
//
// Meant for a thread of its own; call it at most once per process.
void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& on_registered = {});

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal N" otherwise.
std::string_view SignalName(int signal_number);

}  // namespace tarnwick::server
