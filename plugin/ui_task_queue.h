#ifndef CORVANE_PLUGIN_UI_TASK_QUEUE_H_
#define CORVANE_PLUGIN_UI_TASK_QUEUE_H_
// Hands work from any thread to the platform thread: tasks wait in one queue, drained whole
// when the registered window message reaches the top-level window.
#include <flutter_windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::plugin {

class UiTaskQueue {
 public:
  // Where posted messages go. Either missing: every task runs on the thread that queued it.
  // Set before any other thread uses the queue.
  void Attach(HWND window, UINT message);

  // Runs task on the platform thread, or on the calling thread when no message can carry it.
  void RunOnUIThread(std::function<void()> task);

  // The window procedure delegate: runs every task queued so far on the registered message.
  std::optional<LRESULT> WindowProcDelegate(UINT message);

  // The engine is going: later tasks are dropped at once, queued ones by DropQueued.
  void Close();
  void DropQueued();

 private:
  std::vector<std::function<void()>> TakeQueue();

  HWND main_window_ = nullptr;
  UINT ui_message_id_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex ui_queue_mutex_;
  std::vector<std::function<void()>> ui_queue_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_UI_TASK_QUEUE_H_
