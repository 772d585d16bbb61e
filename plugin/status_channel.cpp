/*
 * Delivers status events to the Flutter event sink. Send copies each event into a UI-queue task
 * that holds only a weak reference, so a task run after the channel is gone does nothing. The sink
 * sits behind sink_mutex_ because Listen, Cancel and Drop replace it while sends and HasListener
 * read it.
 */
#include "plugin/status_channel.h"

#include <exception>
#include <string>
#include <utility>

#include "core/log/tunnel_log.h"
#include "plugin/status_event.h"

namespace corvane::plugin {

using flutter::EncodableValue;

void StatusChannel::Send(const EncodableValue& event) {
  std::weak_ptr<StatusChannel> weak = weak_from_this();
  ui_.RunOnUIThread([weak, event] {
    if (auto self = weak.lock()) self->SendNow(event);
  });
}

bool StatusChannel::HasListener() {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  return status_sink_ != nullptr;
}

void StatusChannel::SendNow(const EncodableValue& event) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  // An event sent with no listener attached is logged and dropped, not kept for a later listener.
  if (!status_sink_) {
    LogMessage("Warning: status_sink_ is null, cannot send status");
    return;
  }
  // Exceptions from the display text or the sink are caught, so a failed event never escapes into
  // the UI queue's task.
  try {
    const std::string display = DisplayText(event);
    status_sink_->Success(event);
    LogMessage("Status sent successfully: " + display);
  } catch (const std::exception& e) {
    LogMessage(std::string("Error sending status: ") + e.what());
  } catch (...) {
    LogMessage("Unknown error sending status");
  }
}

void StatusChannel::Listen(std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink,
                           const std::function<const char*()>& currentState) {
  LogMessage("EventChannel listener connected");
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_ = std::move(sink);
  }
  // The lock is released while currentState runs. A Cancel in between leaves the sink null, and
  // the greeting is skipped.
  const char* state = currentState();
  const EncodableValue event = ZeroEvent(state);
  LogMessage(std::string("Sending initial ") + state + " status");
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (status_sink_) status_sink_->Success(event);
}

void StatusChannel::Cancel() {
  LogMessage("EventChannel listener disconnected");
  Drop();
}

void StatusChannel::Drop() {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  status_sink_.reset();
}

}  // namespace corvane::plugin
