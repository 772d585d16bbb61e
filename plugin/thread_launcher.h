#ifndef CORVANE_PLUGIN_THREAD_LAUNCHER_H_
#define CORVANE_PLUGIN_THREAD_LAUNCHER_H_
// Starts detached threads for the platform thread. Creating a thread can take long on a busy
// machine, so the platform thread only queues the thread's function; a launcher thread of its
// own creates the threads. Closed, it creates them on the caller's thread again.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::plugin {

class ThreadLauncher {
 public:
  ThreadLauncher();
  ~ThreadLauncher() { Close(); }
  ThreadLauncher(const ThreadLauncher&) = delete;
  ThreadLauncher& operator=(const ThreadLauncher&) = delete;

  // Runs fn on a new detached thread.
  void Start(std::function<void()> fn);
  // Starts what is queued, then ends the launcher thread. Never called on it.
  void Close();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queued_;
  bool closed_ = false;
  std::thread launcher_;  // last: it starts once the rest exists
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_THREAD_LAUNCHER_H_
