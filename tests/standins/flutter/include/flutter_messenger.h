/*
 * Declares the C interface through which plugin code exchanges binary messages with the engine
 * over named channels. Messages can be sent one-way or with a reply callback, an incoming message
 * is answered through its response handle, and a per-channel callback receives incoming messages.
 * Each callback gets back the opaque user_data given at registration, which is how the C++ wrapper
 * reaches its own handler objects.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_FLUTTER_MESSENGER_H_
#define CORVANE_FLUTTER_WRAPPER_FLUTTER_MESSENGER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Opaque handle for answering one incoming message.
typedef struct FlutterDesktopMessageResponse FlutterDesktopMessageResponseHandle;

typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size, void* user_data);

typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  // Passed to FlutterDesktopMessengerSendResponse to answer this particular message.
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(FlutterDesktopMessengerRef messenger,
                                              const FlutterDesktopMessage* message,
                                              void* user_data);

FLUTTER_EXPORT bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger,
                                                const char* channel, const uint8_t* message,
                                                const size_t message_size);

// Returns true when the message went out; only then does the C++ messenger give up ownership of
// user_data, for the reply to free.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                                         const char* channel,
                                                         const uint8_t* message,
                                                         const size_t message_size,
                                                         const FlutterDesktopBinaryReply reply,
                                                         void* user_data);

FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(
    FlutterDesktopMessengerRef messenger, const FlutterDesktopMessageResponseHandle* handle,
    const uint8_t* data, size_t data_length);

// A null callback clears the channel's handler; the C++ messenger does this before freeing the
// handler that user_data points to.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger,
                                                       const char* channel,
                                                       FlutterDesktopMessageCallback callback,
                                                       void* user_data);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_FLUTTER_WRAPPER_FLUTTER_MESSENGER_H_
