/*
 * Implements the test host on top of the engine's C API. The constructor installs callbacks that
 * record framework events, misuse reports and delivery timings into mutex-guarded containers.
 * Method calls are encoded with the standard method codec, sent to the engine, and waited on
 * through a per-call reply slot that the engine's reply callback fills. Replies and events share
 * DecodeEnvelope, which turns an envelope into either a success value or error fields. Plugins are
 * registered on the platform thread, either from a function pointer or from a loaded library that
 * is kept loaded for the host's life.
 */
#include "tests/flutter_host/host/flutter_test_host.h"

#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace corvane::testing {
namespace {

using flutter::EncodableValue;

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::GetInstance();
}

// Decodes an envelope into the fields shared by replies and events; false when malformed.
bool DecodeEnvelope(const std::vector<uint8_t>& bytes, bool& success, EncodableValue& value,
                    std::string& code, std::string& message) {
  // There is no not-implemented callback, because callers turn empty bytes into their own kind
  // before calling this function.
  flutter::MethodResultFunctions<EncodableValue> sink(
      [&](const EncodableValue* result) {
        success = true;
        // A null result becomes an empty EncodableValue, so callers have a value to inspect.
        value = result ? *result : EncodableValue();
      },
      [&](const std::string& error_code, const std::string& error_message,
          const EncodableValue* details) {
        success = false;
        code = error_code;
        message = error_message;
        value = details ? *details : EncodableValue();
      },
      nullptr);
  return Codec().DecodeAndProcessResponseEnvelope(bytes.data(), bytes.size(), &sink);
}

}  // namespace

// An empty reply means no handler answered the method, so it maps to kNotImplemented without
// decoding.
MethodReply DecodeReply(const std::vector<uint8_t>& bytes) {
  MethodReply reply;
  if (bytes.empty()) {
    reply.kind = MethodReply::Kind::kNotImplemented;
    return reply;
  }
  bool success = false;
  // Decodes straight into the reply's fields. On a malformed envelope those fields may be partly
  // set or left at their defaults.
  if (!DecodeEnvelope(bytes, success, reply.value, reply.error_code, reply.error_message)) {
    reply.kind = MethodReply::Kind::kMalformed;
    return reply;
  }
  reply.kind = success ? MethodReply::Kind::kSuccess : MethodReply::Kind::kError;
  return reply;
}

// Callbacks receive this as user data, so the host must stay at one address, which is why copying
// is deleted. If creation fails, engine_ stays null and ok() reports false.
FlutterTestHost::FlutterTestHost(bool with_view) {
  engine_ = FlutterStandInEngineCreate(with_view);
  if (engine_ != nullptr) {
    FlutterStandInEngineSetFrameworkHandler(engine_, &OnFrameworkMessage, this);
    FlutterStandInEngineSetMisuseHandler(engine_, &OnMisuse, this);
    FlutterStandInEngineSetDeliveryObserver(engine_, &OnDelivered, this);
  }
}

FlutterTestHost::~FlutterTestHost() {
  // After this no reply or event can arrive, so the slots can go.
  FlutterStandInEngineDestroy(engine_);
}

FlutterDesktopPluginRegistrarRef FlutterTestHost::registrar() const {
  return FlutterStandInEngineGetRegistrar(engine_);
}

HWND FlutterTestHost::window() const {
  return FlutterStandInEngineGetWindow(engine_);
}

// The task's address is the user data, so it must stay valid until it has run. The header's
// run-and-wait contract is what provides that.
void FlutterTestHost::RunOnPlatformThread(const std::function<void()>& task) {
  FlutterStandInEngineRunOnPlatformThread(
      engine_, [](void* data) { (*static_cast<const std::function<void()>*>(data))(); },
      const_cast<std::function<void()>*>(&task));
}

std::thread::id FlutterTestHost::PlatformThreadId() {
  std::thread::id id;
  // id is written on the platform thread and read here only after RunOnPlatformThread has
  // returned.
  RunOnPlatformThread([&id] { id = std::this_thread::get_id(); });
  return id;
}

void FlutterTestHost::RegisterPlugin(
    void (*register_with_registrar)(FlutterDesktopPluginRegistrarRef)) {
  FlutterDesktopPluginRegistrarRef ref = registrar();
  // The registrar reference is fetched on the calling thread and captured by value for the
  // platform-thread task.
  RunOnPlatformThread([register_with_registrar, ref] { register_with_registrar(ref); });
}

bool FlutterTestHost::LoadPlugin(const std::string& library_path, const std::string& entry_point,
                                 std::string& error) {
  std::unique_ptr<PluginLibrary> library = PluginLibrary::Load(library_path, error);
  if (!library) {
    return false;
  }
  PluginRegisterFunction register_with_registrar = library->Find(entry_point);
  if (register_with_registrar == nullptr) {
    error = library_path + " exports no " + entry_point;
    return false;
  }
  // The library is stored before registering, so it stays loaded for as long as the plugin it
  // creates.
  libraries_.push_back(std::move(library));
  RegisterPlugin(register_with_registrar);
  return true;
}

std::optional<std::vector<uint8_t>> FlutterTestHost::SendMessage(
    const std::string& channel, const std::vector<uint8_t>& message,
    std::chrono::milliseconds timeout) {
  ReplySlot* slot;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    // Each send gets a new element in a list, whose elements never move, so the pointer handed to
    // the engine stays valid. Slots are never removed, so a reply arriving after the timeout still
    // writes to live memory.
    slot = &slots_.emplace_back();
  }
  FlutterStandInEngineSendToPlugin(engine_, channel.c_str(), message.data(), message.size(),
                                   &OnReply, slot);
  std::unique_lock<std::mutex> lock(slot->mutex);
  // The predicate covers spurious wakeups and a reply that arrived before the wait began.
  if (!slot->arrived.wait_for(lock, timeout, [slot] { return slot->done; })) {
    return std::nullopt;
  }
  return slot->bytes;
}

void FlutterTestHost::OnReply(const uint8_t* data, size_t size, void* user_data) {
  auto* slot = static_cast<ReplySlot*>(user_data);
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    // A null or empty reply leaves bytes empty, which DecodeReply reads as not implemented.
    if (data != nullptr && size > 0) {
      slot->bytes.assign(data, data + size);
    }
    slot->done = true;
  }
  slot->arrived.notify_all();
}

MethodReply FlutterTestHost::InvokeMethod(const std::string& channel, const std::string& method,
                                          const EncodableValue& arguments,
                                          std::chrono::milliseconds timeout) {
  // The arguments are always wrapped, so even a null value is encoded as explicit arguments.
  flutter::MethodCall<EncodableValue> call(method, std::make_unique<EncodableValue>(arguments));
  std::unique_ptr<std::vector<uint8_t>> bytes = Codec().EncodeMethodCall(call);
  if (!bytes) {
    MethodReply unsent;
    unsent.kind = MethodReply::Kind::kMalformed;
    return unsent;
  }
  std::optional<std::vector<uint8_t>> answer = SendMessage(channel, *bytes, timeout);
  if (!answer) {
    // A default MethodReply has kind kNoReply, which marks a timeout.
    return MethodReply{};
  }
  return DecodeReply(*answer);
}

MethodReply FlutterTestHost::Listen(const std::string& channel, const EncodableValue& arguments) {
  // Event channels take "listen" and "cancel" as ordinary method calls on the same channel.
  return InvokeMethod(channel, "listen", arguments);
}

MethodReply FlutterTestHost::Cancel(const std::string& channel, const EncodableValue& arguments) {
  return InvokeMethod(channel, "cancel", arguments);
}

void FlutterTestHost::OnFrameworkMessage(const char* channel, const uint8_t* message, size_t size,
                                         void* user_data) {
  auto* self = static_cast<FlutterTestHost*>(user_data);
  StreamEvent event;
  std::vector<uint8_t> bytes;
  if (message != nullptr && size > 0) {
    bytes.assign(message, message + size);
  }
  // An empty message marks end of stream. A malformed envelope keeps StreamEvent's default kind,
  // kMalformed, but is still recorded.
  if (bytes.empty()) {
    event.kind = StreamEvent::Kind::kEndOfStream;
  } else {
    bool success = false;
    if (DecodeEnvelope(bytes, success, event.value, event.error_code, event.error_message)) {
      event.kind = success ? StreamEvent::Kind::kSuccess : StreamEvent::Kind::kError;
    }
  }
  {
    std::lock_guard<std::mutex> lock(self->events_mutex_);
    // operator[] creates the channel's list on its first event.
    self->events_[channel].push_back(std::move(event));
  }
  self->events_arrived_.notify_all();
}

void FlutterTestHost::OnMisuse(const char* description, void* user_data) {
  auto* self = static_cast<FlutterTestHost*>(user_data);
  {
    std::lock_guard<std::mutex> lock(self->misuse_mutex_);
    self->misuses_.emplace_back(description);
  }
  // Atomic, because set_fail_on_misuse may run on the test thread while this callback runs on an
  // engine thread.
  if (self->fail_on_misuse_.load()) {
    ADD_FAILURE() << "Flutter engine: " << description;
  }
}

void FlutterTestHost::OnDelivered(const char* channel, const uint8_t* message, size_t size,
                                  int64_t held_ns, void* user_data) {
  auto* self = static_cast<FlutterTestHost*>(user_data);
  PlatformHold hold;
  hold.channel = channel;
  hold.held = std::chrono::nanoseconds(held_ns);
  if (message != nullptr && size > 0) {
    // Only messages that decode as method calls get a name; any other delivery keeps method empty.
    if (auto call = Codec().DecodeMethodCall(message, size)) {
      hold.method = call->method_name();
    }
  }
  std::lock_guard<std::mutex> lock(self->holds_mutex_);
  self->holds_.push_back(std::move(hold));
}

std::vector<PlatformHold> FlutterTestHost::Holds() {
  std::lock_guard<std::mutex> lock(holds_mutex_);
  return holds_;
}

std::vector<std::string> FlutterTestHost::Misuses() {
  std::lock_guard<std::mutex> lock(misuse_mutex_);
  return misuses_;
}

std::vector<StreamEvent> FlutterTestHost::Events(const std::string& channel) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  // Asking about a channel with no events yet inserts an empty list and returns it.
  return events_[channel];
}

std::vector<StreamEvent> FlutterTestHost::WaitForEvents(const std::string& channel, size_t count,
                                                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(events_mutex_);
  // The wait's outcome is ignored: on timeout the events so far are returned, and the caller
  // checks the count.
  events_arrived_.wait_for(lock, timeout,
                           [&] { return events_[channel].size() >= count; });
  return events_[channel];
}

}  // namespace corvane::testing
