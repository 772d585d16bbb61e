/*
 * Connects a named channel to method calls in both directions. InvokeMethod encodes an outgoing
 * call and, when a result object is given, decodes the reply into it. SetMethodCallHandler
 * installs a messenger handler that decodes each incoming call and passes it on with an
 * EngineMethodResult, which encodes and sends the reply. The codec and messenger are raw pointers
 * copied into callbacks, so both must outlive every message the channel sends or handles.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_METHOD_CHANNEL_H_
#define CORVANE_FLUTTER_WRAPPER_METHOD_CHANNEL_H_

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "engine_method_result.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

class EncodableValue;

template <typename T = EncodableValue>
using MethodCallHandler =
    std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

// A named channel of method calls in both directions, encoded with codec. The handler stays
// registered with the messenger after the channel object is gone.
template <typename T = EncodableValue>
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~MethodChannel() = default;
  MethodChannel(MethodChannel const&) = delete;
  MethodChannel& operator=(MethodChannel const&) = delete;

  // Calls a method on the application side; result (if any) receives its answer.
  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) {
    MethodCall<T> call(method, std::move(arguments));
    std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
    // A call the codec cannot encode is dropped without sending, and result is never called.
    if (!message) {
      return;
    }
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    // Moved into a shared_ptr because BinaryReply is a std::function, which needs a copyable
    // callable.
    std::shared_ptr<MethodResult<T>> shared_result(result.release());
    BinaryReply on_reply = [codec, shared_result](const uint8_t* reply, size_t reply_size) {
      // An empty reply means nothing on the other side answered, so it is reported as not
      // implemented rather than decoded.
      if (reply_size == 0) {
        shared_result->NotImplemented();
        return;
      }
      // If the bytes are not a valid envelope, result is never called.
      codec->DecodeAndProcessResponseEnvelope(reply, reply_size, shared_result.get());
    };
    messenger_->Send(name_, message->data(), message->size(), std::move(on_reply));
  }

  // A null handler removes the channel's handler.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    messenger_->SetMessageHandler(
        name_, [handler = std::move(handler), codec, channel](
                   const uint8_t* message, size_t message_size, BinaryReply reply) {
          // Created before decoding, so that even an undecodable message gets exactly one reply:
          // the empty one sent by NotImplemented.
          auto result = std::make_unique<EngineMethodResult<T>>(std::move(reply), codec);
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
          if (!call) {
            std::cerr << "Unable to decode a method call on channel " << channel << std::endl;
            result->NotImplemented();
            return;
          }
          handler(*call, std::move(result));
        });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_METHOD_CHANNEL_H_
