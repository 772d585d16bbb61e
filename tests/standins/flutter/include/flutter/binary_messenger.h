#ifndef CORVANE_FLUTTER_WRAPPER_BINARY_MESSENGER_H_
#define CORVANE_FLUTTER_WRAPPER_BINARY_MESSENGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Answers one message; may be called from any thread, at most once.
typedef std::function<void(const uint8_t* reply, size_t reply_size)> BinaryReply;

typedef std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)>
    BinaryMessageHandler;

// Sends raw messages to the application and receives messages on named channels.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                    BinaryReply reply = nullptr) const = 0;

  // A null handler removes the channel's handler.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_BINARY_MESSENGER_H_
