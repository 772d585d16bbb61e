#ifndef CORVANE_PLUGIN_STATUS_TIMER_H_
#define CORVANE_PLUGIN_STATUS_TIMER_H_
// The status timer: one thread that ticks at once and then one period after the end of each
// tick, while it is not asked to stop and keepRunning holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::plugin {

class StatusTimer {
 public:
  StatusTimer(std::function<bool()> keepRunning, std::function<void()> tick,
              std::chrono::nanoseconds period = std::chrono::nanoseconds(1000000000));
  ~StatusTimer() { Stop(); }
  StatusTimer(const StatusTimer&) = delete;
  StatusTimer& operator=(const StatusTimer&) = delete;

  // Ends a running timer thread and starts a new one (none once closed).
  void Start();
  // Returns once the timer thread has ended.
  void Stop();
  // No later Start starts a thread.
  void Close() { closed_.store(true); }

 private:
  void RequestStop();
  void Loop();

  const std::function<bool()> keep_running_;
  const std::function<void()> tick_;
  const std::chrono::nanoseconds period_;
  std::atomic<bool> closed_{false};
  std::mutex timer_mutex_;  // guards status_timer_thread_; held while joining it
  std::thread status_timer_thread_;
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> timer_stop_requested_{false};
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_STATUS_TIMER_H_
