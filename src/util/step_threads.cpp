#include "util/step_threads.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnwick::util {
namespace {

constexpr size_t kMaxWaiting = 4;
constexpr std::chrono::seconds kWaitForNext{5};

// Never destroyed: waiting threads are detached and may outlive static destruction at exit.
struct Waiting {
  std::mutex mu;
  std::condition_variable handed;
  std::deque<std::function<void()>> steps;  // never more than `threads`: each has a taker
  size_t threads = 0;                       // threads waiting for a step
};

Waiting& waiting() {
  static Waiting* const state = new Waiting;
  return *state;
}

// After its first step a thread takes handed-over steps until none comes for a while.
void takeSteps() {
  Waiting& w = waiting();
  std::unique_lock lock(w.mu);
  while (w.threads < kMaxWaiting) {
    ++w.threads;
    const bool got = w.handed.wait_for(lock, kWaitForNext, [&] { return !w.steps.empty(); });
    --w.threads;
    if (!got) return;
    std::function<void()> step = std::move(w.steps.front());
    w.steps.pop_front();
    lock.unlock();
    step();
    step = nullptr;  // what the step holds is released before the thread waits again
    lock.lock();
  }
}

}  // namespace

void RunStepThread(std::function<void()> step) {
  Waiting& w = waiting();
  bool handed = false;
  {
    std::lock_guard lock(w.mu);
    if (w.steps.size() < w.threads) {
      w.steps.push_back(std::move(step));
      handed = true;
    }
  }
  // Woken after the unlock, the taker finds the mutex free instead of blocking on it at once:
  // on a scrape's path that saves a round of futex calls and a context switch.
  if (handed) {
    w.handed.notify_one();
    return;
  }
  std::thread([step = std::move(step)]() mutable {
    step();
    step = nullptr;
    takeSteps();
  }).detach();
}

}  // namespace tarnwick::util
