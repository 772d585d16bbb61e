#ifndef CORVANE_PLUGIN_STATUS_CHANNEL_H_
#define CORVANE_PLUGIN_STATUS_CHANNEL_H_
// The listener of "tessarine/status" and every send to it. Sends from any thread reach the
// listener on the platform thread, in the order they were made.
#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>

#include <functional>
#include <memory>
#include <mutex>

#include "plugin/ui_task_queue.h"

namespace corvane::plugin {

class StatusChannel : public std::enable_shared_from_this<StatusChannel> {
 public:
  // ui outlives this channel.
  explicit StatusChannel(UiTaskQueue& ui) : ui_(ui) {}
  StatusChannel(const StatusChannel&) = delete;
  StatusChannel& operator=(const StatusChannel&) = delete;

  void Send(const flutter::EncodableValue& event);
  bool HasListener();

  // Stream handler, on the platform thread. The new listener is greeted with a zero event of
  // the state currentState gives once it is attached.
  void Listen(std::unique_ptr<flutter::EventSink<flutter::EncodableValue>>&& sink,
              const std::function<const char*()>& currentState);
  void Cancel();
  // The engine is going.
  void Drop();

 private:
  void SendNow(const flutter::EncodableValue& event);

  UiTaskQueue& ui_;
  std::mutex sink_mutex_;
  std::unique_ptr<flutter::EventSink<flutter::EncodableValue>> status_sink_;
};

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_STATUS_CHANNEL_H_
