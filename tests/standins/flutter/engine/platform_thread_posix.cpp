// The Linux stand-in of the platform thread: a task queue in place of the window's message
// queue. Its window handle is a token that FlutterStandInPostMessage resolves.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "flutter_standin_engine.h"
#include "platform_thread.h"

namespace flutter_standin {
namespace {

// Error codes of the Windows calls they stand in for.
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kErrorInvalidParameter = 87;

class PosixPlatformThread;

// Live stand-in windows, so a stale handle fails like a destroyed window does.
std::mutex g_windows_mutex;
// Maps each live window handle to its thread. The constructor adds the entry and Stop removes it.
std::map<HWND, PosixPlatformThread*> g_windows;
// The counter never goes back, so handles are never reused. The first window is 0x10010 and the
// next 0x10020, so a stopped window's handle stays unknown instead of reaching a newer thread.
uintptr_t g_next_window = 0x10000;

class PosixPlatformThread : public PlatformThread {
 public:
  // The window is registered before the thread starts. A message posted that early waits in tasks_
  // until Loop runs.
  explicit PosixPlatformThread(WindowMessageHandler handler) : handler_(std::move(handler)) {
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    g_next_window += 0x10;
    window_ = reinterpret_cast<HWND>(g_next_window);
    g_windows[window_] = this;
  }

  // Stop can run twice: erasing a missing entry and the joinable check make the second call do
  // nothing.
  ~PosixPlatformThread() override { Stop(); }

  void Run() { thread_ = std::thread([this] { Loop(); }); }

  HWND window() const override { return window_; }

  bool PostTask(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return false;
      }
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }

  // Loop sets running_id_ when it starts. Before then, the default id matches no running thread,
  // so every caller gets false.
  bool IsCurrentThread() const override { return std::this_thread::get_id() == thread_id(); }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(g_windows_mutex);
      g_windows.erase(window_);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Runs on the platform thread, like a window procedure.
  bool PostWindowMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    HWND window = window_;
    // The handler's result is discarded, because a posted message has no caller waiting for an
    // LRESULT.
    return PostTask([this, window, message, wparam, lparam] {
      handler_(window, message, wparam, lparam);
    });
  }

 private:
  std::thread::id thread_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_id_;
  }

  void Loop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_id_ = std::this_thread::get_id();
    }
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Stopping takes priority over pending work, so tasks still queued when Stop is called
        // never run.
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
          return;
        }
        // Tasks run from a swapped-out batch without the lock, so a task may post more. Those run
        // in the next batch, after the rest of this one.
        batch.swap(tasks_);
      }
      for (auto& task : batch) {
        task();
        // Checking after each task lets a Stop issued during a batch skip the remaining tasks.
        if (Stopping()) {
          return;
        }
      }
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  WindowMessageHandler handler_;
  HWND window_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread::id running_id_;
  std::thread thread_;
};

std::mutex g_messages_mutex;
// Message names mapped to the ids FlutterStandInRegisterWindowMessage handed out.
std::map<std::string, UINT> g_messages;

}  // namespace

std::unique_ptr<PlatformThread> PlatformThread::Start(WindowMessageHandler handler) {
  auto thread = std::make_unique<PosixPlatformThread>(std::move(handler));
  thread->Run();
  return thread;
}

}  // namespace flutter_standin

using flutter_standin::g_windows;
using flutter_standin::g_windows_mutex;

UINT FlutterStandInRegisterWindowMessage(const char* name) {
  if (name == nullptr || *name == '\0') {
    return 0;
  }
  std::lock_guard<std::mutex> lock(flutter_standin::g_messages_mutex);
  auto& messages = flutter_standin::g_messages;
  auto found = messages.find(name);
  if (found != messages.end()) {
    return found->second;
  }
  // A new name gets 0xC000 plus the number of names seen so far: the first gets 0xC000 and the
  // second 0xC001. A repeated name returns its earlier id, and a null or empty name gets 0.
  const UINT id = static_cast<UINT>(0xC000 + messages.size());
  messages.emplace(name, id);
  return id;
}

bool FlutterStandInPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                               uint32_t* error) {
  // An unknown handle fails as an invalid window handle. A known window whose thread refuses posts
  // because it is stopping fails as an invalid parameter.
  uint32_t failure = flutter_standin::kErrorInvalidWindowHandle;
  {
    // Held while posting, so the window cannot be stopped half-way.
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    auto found = g_windows.find(window);
    if (found != g_windows.end()) {
      if (found->second->PostWindowMessage(message, wparam, lparam)) {
        return true;
      }
      failure = flutter_standin::kErrorInvalidParameter;
    }
  }
  if (error) {
    *error = failure;
  }
  return false;
}
