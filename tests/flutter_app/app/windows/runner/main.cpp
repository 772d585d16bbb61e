// The application's runner on the engine stand-in: registers the plugins through the generated
// registrant, as a Flutter application does at start, then plays the Dart side for two method
// calls on "tessarine" and prints each answer as "METHOD: VALUE" (or "METHOD: error CODE ...").
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result_functions.h>
#include <flutter/plugin_registry.h>
#include <flutter/standard_method_codec.h>
#include <flutter_standin_engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flutter/generated_plugin_registrant.h"

namespace {

class EngineRegistry : public flutter::PluginRegistry {
 public:
  explicit EngineRegistry(FlutterStandInEngineRef engine) : engine_(engine) {}
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string&) override {
    return FlutterStandInEngineGetRegistrar(engine_);
  }

 private:
  FlutterStandInEngineRef engine_;
};

struct Reply {
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  std::vector<uint8_t> bytes;
};

void OnReply(const uint8_t* data, size_t size, void* user_data) {
  auto* reply = static_cast<Reply*>(user_data);
  {
    std::lock_guard<std::mutex> lock(reply->mutex);
    if (data && size) reply->bytes.assign(data, data + size);
    reply->done = true;
  }
  reply->arrived.notify_all();
}

std::string Text(const flutter::EncodableValue* value) {
  if (!value) return "null";
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  if (const auto* b = std::get_if<bool>(value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int32_t>(value)) return std::to_string(*i);
  return "(other)";
}

// Sends one method call and prints its answer; false when none came.
// `reply` outlives the engine, so an answer after the wait has nowhere freed to go.
bool Call(FlutterStandInEngineRef engine, const std::string& method, Reply* reply) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const auto message = codec.EncodeMethodCall(flutter::MethodCall<flutter::EncodableValue>(method, nullptr));
  FlutterStandInEngineSendToPlugin(engine, "tessarine", message->data(), message->size(), &OnReply, reply);
  std::unique_lock<std::mutex> lock(reply->mutex);
  if (!reply->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return reply->done; })) {
    std::printf("%s: no answer\n", method.c_str());
    return false;
  }
  std::string line = method + ": ";
  flutter::MethodResultFunctions<flutter::EncodableValue> result(
      [&](const flutter::EncodableValue* value) { line += Text(value); },
      [&](const std::string& code, const std::string& text, const flutter::EncodableValue*) {
        line += "error " + code + " " + text;
      },
      [&] { line += "not implemented"; });
  if (reply->bytes.empty() || !codec.DecodeAndProcessResponseEnvelope(reply->bytes.data(), reply->bytes.size(), &result))
    line += "malformed answer";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return true;
}

void Register(void* user_data) {
  auto* engine = static_cast<FlutterStandInEngineRef>(user_data);
  EngineRegistry registry(engine);
  RegisterPlugins(&registry);
}

}  // namespace

int main() {
  Reply versionReply;
  Reply permissionReply;
  FlutterStandInEngineRef engine = FlutterStandInEngineCreate(true);
  if (!engine) {
    std::printf("engine: not created\n");
    return 1;
  }
  FlutterStandInEngineRunOnPlatformThread(engine, &Register, engine);
  const bool answered = Call(engine, "getCoreVersion", &versionReply) &&
                        Call(engine, "requestPermission", &permissionReply);
  FlutterStandInEngineDestroy(engine);
  return answered ? 0 : 1;
}
