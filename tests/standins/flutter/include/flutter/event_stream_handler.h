/*
 * Defines the interface that sets up and tears down an event stream, along with the error it may
 * return. OnListen and OnCancel are non-virtual entry points that forward to protected virtual
 * hooks. OnListen hands over ownership of the EventSink that receives the new subscription's
 * events. A null return means success.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_H_
#define CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_H_

#include <memory>
#include <string>
#include <utility>

#include "event_sink.h"

namespace flutter {

class EncodableValue;

template <typename T = EncodableValue>
struct StreamHandlerError {
  const std::string error_code;
  const std::string error_message;
  // Null when the error carries no details; callers pass error_details.get() straight into an
  // error envelope.
  const std::unique_ptr<T> error_details;

  StreamHandlerError(const std::string& code, const std::string& message,
                     std::unique_ptr<T>&& details)
      : error_code(code), error_message(message), error_details(std::move(details)) {}
};

// Set-up and tear-down of one event stream; listen and cancel calls alternate.
template <typename T = EncodableValue>
class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(StreamHandler const&) = delete;
  StreamHandler& operator=(StreamHandler const&) = delete;

  // A non-null result is reported to the subscriber as an error.
  std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments,
                                                  std::unique_ptr<EventSink<T>>&& events) {
    return OnListenInternal(arguments, std::move(events));
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) {
    return OnCancelInternal(arguments);
  }

 protected:
  virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) = 0;
  virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_H_
