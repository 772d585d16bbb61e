/*
 * Queues tasks from any thread and posts the registered message to the top-level window. The
 * window delegate then takes the whole queue and runs it on the platform thread. When no window or
 * message is set, or the post fails, the caller drains the queue itself. That can run tasks other
 * threads queued. Close refuses new tasks, and DropQueued discards the ones still waiting.
 */
#include "plugin/ui_task_queue.h"

#include <exception>
#include <string>
#include <utility>

#include "core/log/tunnel_log.h"
#include "plugin/ui_window_message.h"

namespace corvane::plugin {

namespace {
constexpr char kEmDash[] = "\xE2\x80\x94";
}  // namespace

void UiTaskQueue::Attach(HWND window, UINT message) {
  // Plain fields, not atomics. Other threads may only read them after Attach.
  main_window_ = window;
  ui_message_id_ = message;
}

void UiTaskQueue::RunOnUIThread(std::function<void()> task) {
  // The engine and its channels may already be gone: nothing may reach them any more.
  if (closed_.load()) return;
  {
    std::lock_guard<std::mutex> lock(ui_queue_mutex_);
    // Pushed before posting, so the delegate the message triggers finds the task.
    ui_queue_.push_back(std::move(task));
  }
  if (main_window_ != nullptr && ui_message_id_ != 0) {
    uint32_t error = 0;
    if (PostUiWindowMessage(main_window_, ui_message_id_, error)) return;
    LogMessage("Error: PostMessage failed with error: " + std::to_string(error) + " " + kEmDash +
               " running callback inline");
  }
  // Takes every queued task, including those from other threads. Their own messages later find an
  // empty queue.
  std::vector<std::function<void()>> tasks = TakeQueue();
  for (auto& queued : tasks) {
    try {
      if (queued) queued();
    } catch (...) {
      // Abandoned; the next task still runs.
    }
  }
}

std::optional<LRESULT> UiTaskQueue::WindowProcDelegate(UINT message) {
  // Any other message returns nullopt so the next handler gets it. An id of 0 means no message was
  // registered.
  if (message != ui_message_id_ || ui_message_id_ == 0) return std::nullopt;
  std::vector<std::function<void()>> tasks = TakeQueue();
  LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
             std::to_string(tasks.size()) + " tasks");
  for (auto& task : tasks) {
    try {
      // An empty function becomes an exception, so it is logged like any other failure.
      if (!task) throw std::bad_function_call();
      task();
    } catch (const std::exception& e) {
      LogMessage(std::string("Exception in UI callback: ") + e.what());
    } catch (...) {
      LogMessage("Unknown exception in UI callback");
    }
  }
  // Returns 0 to mark the message as handled.
  return 0;
}

void UiTaskQueue::Close() { closed_.store(true); }

void UiTaskQueue::DropQueued() { TakeQueue(); }

std::vector<std::function<void()>> UiTaskQueue::TakeQueue() {
  std::lock_guard<std::mutex> lock(ui_queue_mutex_);
  // exchange leaves the queue empty under the lock, so each task is taken exactly once.
  return std::exchange(ui_queue_, {});
}

}  // namespace corvane::plugin
