// Threads for blocking work that must never run on an io thread (a scrape's gather).
#pragma once

#include <functional>

namespace tarnwick::util {

// Runs `step` on a thread of its own, never on an io thread and with no bound on how many run
// at once. A thread whose step has ended waits a short while for the next one instead of
// exiting, since starting a thread costs more than a fast scrape's own work; at most a few
// wait, and none for longer than a few seconds. Throws std::system_error when no thread could
// be started. Thread-safe; the step must not throw.
void RunStepThread(std::function<void()> step);

}  // namespace tarnwick::util
