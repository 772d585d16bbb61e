/*
 * Defines the interface a stream handler uses to push the events of one subscription. The public
 * Success, Error and EndOfStream calls forward to protected virtual hooks, passing a pointer to
 * the event or details, or null when none were given. Subclasses decide how each call is
 * delivered, and copying is disabled so a sink has a single owner.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_EVENT_SINK_H_
#define CORVANE_FLUTTER_WRAPPER_EVENT_SINK_H_

#include <string>

namespace flutter {

class EncodableValue;

// Where a stream handler sends the events of one subscription.
template <typename T = EncodableValue>
class EventSink {
 public:
  EventSink() = default;
  virtual ~EventSink() = default;
  EventSink(EventSink const&) = delete;
  EventSink& operator=(EventSink const&) = delete;

  void Success(const T& event) { SuccessInternal(&event); }
  void Success() { SuccessInternal(nullptr); }

  void Error(const std::string& error_code, const std::string& error_message,
             const T& error_details) {
    ErrorInternal(error_code, error_message, &error_details);
  }
  void Error(const std::string& error_code, const std::string& error_message = "") {
    ErrorInternal(error_code, error_message, nullptr);
  }

  void EndOfStream() { EndOfStreamInternal(); }

 protected:
  virtual void SuccessInternal(const T* event = nullptr) = 0;
  virtual void ErrorInternal(const std::string& error_code, const std::string& error_message,
                             const T* error_details) = 0;
  virtual void EndOfStreamInternal() = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_EVENT_SINK_H_
