#ifndef CORVANE_TESTS_FLUTTER_HOST_FLUTTER_TEST_HOST_H_
#define CORVANE_TESTS_FLUTTER_HOST_FLUTTER_TEST_HOST_H_

#include <flutter/encodable_value.h>
#include <flutter_standin_engine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/flutter_host/host/plugin_library.h"

namespace corvane::testing {

// The decoded answer to one method call.
struct MethodReply {
  enum class Kind { kSuccess, kError, kNotImplemented, kNoReply, kMalformed };
  Kind kind = Kind::kNoReply;
  flutter::EncodableValue value;  // the result, or the error details
  std::string error_code;
  std::string error_message;
};

// One message a plugin sent on an event channel.
struct StreamEvent {
  enum class Kind { kSuccess, kError, kEndOfStream, kMalformed };
  Kind kind = Kind::kMalformed;
  flutter::EncodableValue value;  // the event, or the error details
  std::string error_code;
  std::string error_message;
};

// How long one message delivered to a plugin held the platform thread.
struct PlatformHold {
  std::string channel;
  std::string method;  // the method call's name; empty when the message is not one
  std::chrono::nanoseconds held{0};
};

// Plays the engine and the Dart side for plugins: a registrar with a messenger and a platform
// thread (a real window on Windows), encoded method calls in, decoded replies and events out.
class FlutterTestHost {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // with_view false gives a headless registrar (no view, so no window for plugins).
  explicit FlutterTestHost(bool with_view = true);
  // Destroys the plugins on the platform thread, then stops it.
  ~FlutterTestHost();
  FlutterTestHost(const FlutterTestHost&) = delete;
  FlutterTestHost& operator=(const FlutterTestHost&) = delete;

  bool ok() const { return engine_ != nullptr; }
  FlutterDesktopPluginRegistrarRef registrar() const;
  HWND window() const;

  // Runs task on the platform thread and waits for it.
  void RunOnPlatformThread(const std::function<void()>& task);
  std::thread::id PlatformThreadId();

  // Registers a plugin the way a Flutter application does, on the platform thread.
  void RegisterPlugin(void (*register_with_registrar)(FlutterDesktopPluginRegistrarRef));

  // Loads a plugin library and registers it through its exported entry point; the library
  // stays loaded until the host is gone. False with a description in error on failure.
  bool LoadPlugin(const std::string& library_path, const std::string& entry_point,
                  std::string& error);

  // Sends bytes on channel; the raw reply, or nothing when none came in time.
  std::optional<std::vector<uint8_t>> SendMessage(const std::string& channel,
                                                  const std::vector<uint8_t>& message,
                                                  std::chrono::milliseconds timeout =
                                                      kDefaultTimeout);

  MethodReply InvokeMethod(const std::string& channel, const std::string& method,
                           const flutter::EncodableValue& arguments = flutter::EncodableValue(),
                           std::chrono::milliseconds timeout = kDefaultTimeout);

  // Subscribes to / unsubscribes from an event channel.
  MethodReply Listen(const std::string& channel,
                     const flutter::EncodableValue& arguments = flutter::EncodableValue());
  MethodReply Cancel(const std::string& channel,
                     const flutter::EncodableValue& arguments = flutter::EncodableValue());

  // Channel messages a plugin sent off the platform thread; each one also fails the running
  // test unless failing is switched off (for tests that show the check itself).
  std::vector<std::string> Misuses();
  void set_fail_on_misuse(bool fail) { fail_on_misuse_.store(fail); }

  // Every delivery to a plugin so far, with how long its handler held the platform thread.
  std::vector<PlatformHold> Holds();

  // Events received on channel so far, in order of arrival.
  std::vector<StreamEvent> Events(const std::string& channel);
  // Waits until at least count events arrived on channel (or the timeout), then returns all.
  std::vector<StreamEvent> WaitForEvents(const std::string& channel, size_t count,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  struct ReplySlot {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::vector<uint8_t> bytes;
  };

  static void OnReply(const uint8_t* data, size_t size, void* user_data);
  static void OnFrameworkMessage(const char* channel, const uint8_t* message, size_t size,
                                 void* user_data);
  static void OnMisuse(const char* description, void* user_data);
  static void OnDelivered(const char* channel, const uint8_t* message, size_t size,
                          int64_t held_ns, void* user_data);

  // Unloaded after the destructor has destroyed the engine, and with it the plugins.
  std::vector<std::unique_ptr<PluginLibrary>> libraries_;
  FlutterStandInEngineRef engine_ = nullptr;

  std::mutex slots_mutex_;
  std::list<ReplySlot> slots_;  // stable addresses: the engine holds pointers to them

  std::atomic<bool> fail_on_misuse_{true};
  std::mutex misuse_mutex_;
  std::vector<std::string> misuses_;

  std::mutex holds_mutex_;
  std::vector<PlatformHold> holds_;

  std::mutex events_mutex_;
  std::condition_variable events_arrived_;
  std::map<std::string, std::vector<StreamEvent>> events_;
};

// Decodes a method call's reply bytes (empty: not implemented).
MethodReply DecodeReply(const std::vector<uint8_t>& bytes);

}  // namespace corvane::testing

#endif  // CORVANE_TESTS_FLUTTER_HOST_FLUTTER_TEST_HOST_H_
