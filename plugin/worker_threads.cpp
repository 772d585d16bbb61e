/*
 * Counts the threads started through the launcher, so a caller can wait, within a time limit, for
 * the count to reach zero.
 */
#include "plugin/worker_threads.h"

#include <utility>

namespace corvane::plugin {

void WorkerThreads::Launch(std::shared_ptr<void> keepAlive, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(live_mutex_);
    // Counted before the launcher sees the work, so a WaitForAll right after Launch does not see
    // zero.
    ++live_workers_;
  }
  launcher_.Start([this, keepAlive = std::move(keepAlive), body = std::move(body)]() mutable {
    body();
    // body and its captures are released before Ended. keepAlive goes only when the lambda itself
    // is destroyed.
    body = nullptr;
    Ended();
  });
}

void WorkerThreads::Ended() {
  {
    std::lock_guard<std::mutex> lock(live_mutex_);
    --live_workers_;
  }
  live_changed_.notify_all();
}

void WorkerThreads::WaitForAll(std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> lock(live_mutex_);
  // Returns once limit has passed, even if workers are still running.
  live_changed_.wait_for(lock, limit, [this] { return live_workers_ == 0; });
}

}  // namespace corvane::plugin
