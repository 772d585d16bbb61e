#ifndef CORVANE_PLUGIN_METHOD_CALLS_H_
#define CORVANE_PLUGIN_METHOD_CALLS_H_
// The handler of the method channel "tessarine", on the platform thread. It answers only what
// needs neither the service nor a program at once; everything else goes to a worker thread
// and is answered through the platform thread's queue.
#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>

#include <chrono>
#include <memory>

#include "plugin/plugin_state.h"

namespace corvane::plugin {

// How long "getCoreVersion" waits for the version before it answers "Unknown".
inline constexpr std::chrono::seconds kCoreVersionLimit{10};

void HandleMethodCall(const std::shared_ptr<PluginState>& state,
                      const flutter::MethodCall<flutter::EncodableValue>& call,
                      std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_METHOD_CALLS_H_
