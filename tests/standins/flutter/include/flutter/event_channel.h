/*
 * Connects one named channel to a StreamHandler. SetStreamHandler installs a messenger handler
 * that decodes each incoming message as a method call, sends "listen" to OnListen with a new Sink
 * and "cancel" to OnCancel, and replies with a success or error envelope. The handler lambda
 * captures copies of the codec pointer, the messenger pointer, the channel name and a shared
 * listening flag, so it keeps working after the EventChannel object is gone, as long as the
 * messenger and codec outlive it. Events go back to the application through the Sink, which
 * encodes each one and sends it on the same channel.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_EVENT_CHANNEL_H_
#define CORVANE_FLUTTER_WRAPPER_EVENT_CHANNEL_H_

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

class EncodableValue;

// A named channel carrying one event stream to the application. The application subscribes
// with the method call "listen" and ends the subscription with "cancel"; events are success
// or error envelopes sent on the same channel, and an empty message ends the stream.
template <typename T = EncodableValue>
class EventChannel {
 public:
  EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~EventChannel() = default;
  EventChannel(EventChannel const&) = delete;
  EventChannel& operator=(EventChannel const&) = delete;

  // A null handler removes the channel's handler.
  void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    // Moved into a shared_ptr because the messenger stores the lambda in a std::function, which
    // must be copyable; capturing the unique_ptr itself would make the lambda move-only.
    std::shared_ptr<StreamHandler<T>> stream_handler(handler.release());
    const MethodCodec<T>* codec = codec_;
    const BinaryMessenger* messenger = messenger_;
    std::string channel = name_;
    // Shared so every copy of the handler lambda sees the same subscription state. It starts
    // false, so a cancel that comes before any listen gets the "No active stream to cancel" error.
    auto listening = std::make_shared<bool>(false);
    messenger_->SetMessageHandler(
        name_, [stream_handler, codec, messenger, channel, listening](
                   const uint8_t* message, size_t message_size, const BinaryReply& reply) {
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
          // A message that is not a valid method call gets the empty reply and touches no handler
          // state.
          if (!call) {
            std::cerr << "Unable to decode a stream request on channel " << channel << std::endl;
            reply(nullptr, 0);
            return;
          }
          std::unique_ptr<std::vector<uint8_t>> answer;
          if (call->method_name() == "listen") {
            // A second listen replaces the first subscription.
            if (*listening) {
              // The old subscription's OnCancel gets null arguments. Its error is only logged, and
              // the new listen goes ahead anyway.
              if (auto error = stream_handler->OnCancel(nullptr)) {
                std::cerr << "Failed to cancel the previous stream on " << channel << ": "
                          << error->error_code << std::endl;
              }
            }
            *listening = true;
            // Each listen gets a fresh Sink, and OnListen takes ownership of it.
            auto sink = std::make_unique<Sink>(messenger, channel, codec);
            auto error = stream_handler->OnListen(call->arguments(), std::move(sink));
            answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                        error->error_details.get())
                           : codec->EncodeSuccessEnvelope();
          } else if (call->method_name() == "cancel") {
            if (*listening) {
              // The flag is cleared even when OnCancel returns an error, so a failed cancel still
              // ends the subscription for this channel.
              auto error = stream_handler->OnCancel(call->arguments());
              answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                          error->error_details.get())
                             : codec->EncodeSuccessEnvelope();
              *listening = false;
            } else {
              answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
            }
          } else {
            // Any method name other than listen or cancel gets the empty reply, and the listening
            // state stays as it was.
            reply(nullptr, 0);
            return;
          }
          // A codec that cannot encode the envelope returns null. The caller is then still
          // answered once, with an empty reply.
          if (answer) {
            reply(answer->data(), answer->size());
          } else {
            reply(nullptr, 0);
          }
        });
  }

 private:
  // Sends each event as an envelope on the channel; usable from any thread.
  class Sink : public EventSink<T> {
   public:
    Sink(const BinaryMessenger* messenger, const std::string& channel, const MethodCodec<T>* codec)
        : messenger_(messenger), channel_(channel), codec_(codec) {}

   protected:
    void SuccessInternal(const T* event = nullptr) override {
      Send(codec_->EncodeSuccessEnvelope(event));
    }
    void ErrorInternal(const std::string& error_code, const std::string& error_message,
                       const T* error_details) override {
      Send(codec_->EncodeErrorEnvelope(error_code, error_message, error_details));
    }
    // Bypasses the codec: the end of the stream is an empty message on the channel, not an
    // envelope.
    void EndOfStreamInternal() override { messenger_->Send(channel_, nullptr, 0); }

   private:
    void Send(const std::unique_ptr<std::vector<uint8_t>>& envelope) {
      // An envelope the codec could not produce is dropped without being sent.
      if (envelope) {
        messenger_->Send(channel_, envelope->data(), envelope->size());
      }
    }

    // Not owned; the messenger must outlive every Sink handed to a stream handler.
    const BinaryMessenger* messenger_;
    std::string channel_;
    const MethodCodec<T>* codec_;
  };

  // Not owned, like codec_; both are copied into the message handler and must outlive it.
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_EVENT_CHANNEL_H_
