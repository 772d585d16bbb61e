#ifndef CORVANE_PLUGIN_WORKER_THREADS_H_
#define CORVANE_PLUGIN_WORKER_THREADS_H_
// Detached threads of the plugin (connection workers, probes, queries), counted so that the
// plugin's destruction can wait for them to wind down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "plugin/thread_launcher.h"

namespace corvane::plugin {

class WorkerThreads {
 public:
  // Runs body on a detached thread holding keepAlive (which owns this object) until it ends.
  void Launch(std::shared_ptr<void> keepAlive, std::function<void()> body);
  // Threads asked for so far are started; later ones are made on the caller's thread.
  void CloseLauncher() { launcher_.Close(); }
  // Waits until no thread runs, or limit has passed.
  void WaitForAll(std::chrono::steady_clock::duration limit);

 private:
  void Ended();

  std::mutex live_mutex_;
  std::condition_variable live_changed_;
  int live_workers_ = 0;
  ThreadLauncher launcher_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_WORKER_THREADS_H_
