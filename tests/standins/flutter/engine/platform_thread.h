#ifndef CORVANE_FLUTTER_WRAPPER_ENGINE_PLATFORM_THREAD_H_
#define CORVANE_FLUTTER_WRAPPER_ENGINE_PLATFORM_THREAD_H_

#include <flutter_windows.h>

#include <functional>
#include <memory>
#include <optional>

namespace flutter_standin {

// The application's platform (UI) thread. On Windows it owns a real top-level window and
// runs its message loop; on the Linux stand-in target it runs a task queue, and messages
// posted to its stand-in window handle arrive through that queue.
class PlatformThread {
 public:
  // Sees every message of the window on the platform thread; empty means not handled.
  using WindowMessageHandler =
      std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

  // Starts the thread and waits until its window exists; null when that fails.
  static std::unique_ptr<PlatformThread> Start(WindowMessageHandler handler);

  virtual ~PlatformThread() = default;

  virtual HWND window() const = 0;

  // Tasks run in the order they were posted; false once the thread is stopping.
  virtual bool PostTask(std::function<void()> task) = 0;

  virtual bool IsCurrentThread() const = 0;

  // Runs queued tasks no more, destroys the window and joins the thread.
  virtual void Stop() = 0;
};

}  // namespace flutter_standin

#endif  // CORVANE_FLUTTER_WRAPPER_ENGINE_PLATFORM_THREAD_H_
