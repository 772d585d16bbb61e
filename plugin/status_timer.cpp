/*
 * Runs tick on one background thread, then waits one period on a condition variable that a stop
 * request wakes early. Start and Stop both request a stop and join the previous thread while
 * holding timer_mutex_, so at most one loop thread exists. Close only keeps later Starts from
 * creating a thread.
 */
#include "plugin/status_timer.h"

#include <utility>

namespace corvane::plugin {

StatusTimer::StatusTimer(std::function<bool()> keepRunning, std::function<void()> tick,
                         std::chrono::nanoseconds period)
    : keep_running_(std::move(keepRunning)), tick_(std::move(tick)), period_(period) {}

void StatusTimer::Start() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  RequestStop();
  if (status_timer_thread_.joinable()) status_timer_thread_.join();
  if (closed_.load()) return;
  // Cleared only after the old thread has been joined, so that thread cannot miss its own stop
  // request.
  timer_stop_requested_.store(false);
  status_timer_thread_ = std::thread([this] { Loop(); });
}

void StatusTimer::Stop() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  RequestStop();
  if (status_timer_thread_.joinable()) status_timer_thread_.join();
}

void StatusTimer::RequestStop() {
  {
    // The flag is set under wait_mutex_. A loop that has just checked the predicate therefore
    // cannot start sleeping after the notification and miss it.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    timer_stop_requested_.store(true);
  }
  wake_.notify_all();
}

void StatusTimer::Loop() {
  // keepRunning is checked before every tick, including the first.
  while (!timer_stop_requested_.load() && keep_running_()) {
    tick_();
    // A stop request ends the wait early, so plugin destruction is not held up for a period.
    std::unique_lock<std::mutex> lock(wait_mutex_);
    wake_.wait_until(lock, std::chrono::steady_clock::now() + period_,
                     [this] { return timer_stop_requested_.load(); });
  }
}

}  // namespace corvane::plugin
