/*
 * A single launcher thread pops queued functions and starts each one on a detached thread, so
 * Start on the platform thread only pushes under the mutex. Close lets the launcher drain the
 * queue and exit. After Close, Start creates the thread directly on the caller.
 */
#include "plugin/thread_launcher.h"

#include <utility>

namespace corvane::plugin {

// Made with the plugin, so no method call waits for the launcher thread itself.
ThreadLauncher::ThreadLauncher() : launcher_([this] { Loop(); }) {}

void ThreadLauncher::Start(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      queued_.push_back(std::move(fn));
      changed_.notify_one();
      return;
    }
  }
  std::thread(std::move(fn)).detach();
}

void ThreadLauncher::Close() {
  std::thread launcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // The thread is moved out under the lock, so a second Close finds nothing joinable and does
    // not join twice.
    launcher = std::move(launcher_);
  }
  changed_.notify_one();
  if (launcher.joinable()) launcher.join();
}

void ThreadLauncher::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closed_ || !queued_.empty(); });
    // The queue is served before closed_ is acted on, so the launcher exits only when it is closed
    // and the queue is empty.
    if (queued_.empty()) return;
    std::function<void()> fn = std::move(queued_.front());
    queued_.pop_front();
    // The lock is released while the thread is created, so Start is not blocked by thread
    // creation.
    lock.unlock();
    std::thread(std::move(fn)).detach();
    lock.lock();
  }
}

}  // namespace corvane::plugin
