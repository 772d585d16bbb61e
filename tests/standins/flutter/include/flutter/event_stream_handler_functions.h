/*
 * Adapts two std::function callbacks into a StreamHandler, so a stream can be set up with lambdas
 * instead of a subclass. Each protected hook forwards its arguments to the matching callback, and
 * the listen hook also moves the sink into it. Both callbacks are fixed at construction.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_
#define CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_

#include <functional>
#include <memory>
#include <utility>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

class EncodableValue;

template <typename T>
using StreamHandlerListen = std::function<std::unique_ptr<StreamHandlerError<T>>(
    const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;

template <typename T>
using StreamHandlerCancel =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

// A StreamHandler made of two functions; an empty function answers with an error.
template <typename T = EncodableValue>
class StreamHandlerFunctions : public StreamHandler<T> {
 public:
  StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
      : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}
  ~StreamHandlerFunctions() override = default;
  StreamHandlerFunctions(StreamHandlerFunctions const&) = delete;
  StreamHandlerFunctions& operator=(StreamHandlerFunctions const&) = delete;

 protected:
  std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) override {
    if (on_listen_) {
      return on_listen_(arguments, std::move(events));
    }
    // With no listen callback, the sink is destroyed when this call returns, and the subscriber
    // gets an error with code "error" and no details.
    return std::make_unique<StreamHandlerError<T>>("error", "No OnListen handler set", nullptr);
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
    if (on_cancel_) {
      return on_cancel_(arguments);
    }
    // A cancel without a callback also reports an error. EventChannel still marks the stream as no
    // longer listening afterwards.
    return std::make_unique<StreamHandlerError<T>>("error", "No OnCancel handler set", nullptr);
  }

 private:
  StreamHandlerListen<T> on_listen_;
  StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_
