/*
 * Dispatches each call on the method channel by its name. Calls that need only local state
 * (permission, elevation, initialize) and failed argument checks are answered at once on the
 * platform thread. Start, restart, stop, tunnel state, delays and the core version move the result
 * into a SharedResult. They hand it to a worker through PluginState::Launch and answer later
 * through AnswerOnUIThread. The workers hold raw pointers to the state, which Launch keeps alive
 * while each body runs.
 */
#include "plugin/method_calls.h"

#include <cstdint>
#include <future>
#include <string>
#include <utility>
#include <variant>

#include "core/log/tunnel_log.h"
#include "plugin/elevation.h"
#include "plugin/method_answers.h"

namespace corvane::plugin {

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using flutter::MethodResult;

constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";
constexpr char kElevationDenied[] = "ELEVATION_DENIED";
constexpr char kElevationDeniedMessage[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";

// The argument map, or nothing when the argument is not a map.
const EncodableMap* ArgumentMap(const flutter::MethodCall<EncodableValue>& call) {
  // No argument and a non-map argument both give null, which callers report as invalid arguments.
  return call.arguments() ? std::get_if<EncodableMap>(call.arguments()) : nullptr;
}

const EncodableValue* Lookup(const EncodableMap& map, const char* key) {
  // Keys are compared as string EncodableValues, so an entry stored under any other key type is
  // not found.
  auto found = map.find(EncodableValue(key));
  return found == map.end() ? nullptr : &found->second;
}

// On a worker: a status request can wait behind a start for the request client's limits.
EncodableValue TunnelState(PluginState& state) {
  bool running = false;
  bool ready = false;
  bool adapter = false;
  // With the service installed, its report decides: running is its running flag, ready its tunnel
  // flag, and the adapter counts as present when either is set.
  if (state.paths().ServiceInstalled()) {
    ipc::StatusPayload status;
    if (state.paths().QueryServiceStatus(status)) {
      running = status.running;
      ready = status.tunnel;
      adapter = status.running || status.tunnel;
    } else {
      // If the service does not answer, running falls back to this process's connection state,
      // while ready and adapter stay false.
      running = state.connection().Active();
    }
  } else {
    running = state.connection().Active();
    // Ready is never reported without running.
    ready = running && state.controller().IsTunnelReady();
    adapter = state.controller().IsAdapterPresent();
  }
  return EncodableValue(EncodableMap{
      {EncodableValue("running"), EncodableValue(running)},
      {EncodableValue("tunnelReady"), EncodableValue(ready)},
      {EncodableValue("adapterPresent"), EncodableValue(adapter)},
  });
}

// The version query runs a program that may never end: one worker runs it, another answers
// with what it has found by the limit.
void AnswerCoreVersion(const std::shared_ptr<PluginState>& state, SharedResult result) {
  // Both workers share the promise. If the query takes 15 s, the waiter answers "Unknown" at 10 s,
  // and the later value goes into a future nobody reads.
  auto found = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> version = found->get_future().share();
  PluginState* raw = state.get();
  state->Launch([raw, found] { found->set_value(raw->controller().GetCoreVersion()); });
  state->Launch([raw, version, result = std::move(result)] {
    const std::string text =
        version.wait_for(kCoreVersionLimit) == std::future_status::ready ? version.get() : std::string("Unknown");
    LogMessage("getCoreVersion: " + text);
    AnswerOnUIThread(raw->ui(), result, [text](MethodResult<EncodableValue>& r) { r.Success(EncodableValue(text)); });
  });
}

}  // namespace

void HandleMethodCall(const std::shared_ptr<PluginState>& statePtr, const flutter::MethodCall<EncodableValue>& call,
                      std::unique_ptr<MethodResult<EncodableValue>> result) {
  const std::string& method = call.method_name();
  PluginState& state = *statePtr;

  if (method == "requestPermission") {
    // Permission is granted when the service can do the elevated work or this process already runs
    // elevated.
    result->Success(EncodableValue(state.paths().ServiceInstalled() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (!ArgumentMap(call)) {
      result->Error(kInvalidArguments, "Invalid arguments for initializeVless");
      return;
    }
    LogMessage("initializeVless called");
    // Only the map check matters; the answer is always false.
    result->Success(EncodableValue(false));
  } else if (method == "startVless" || method == "restartVless") {
    const bool restart = method == "restartVless";
    const EncodableMap* args = ArgumentMap(call);
    if (!args) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    const EncodableValue* remark = Lookup(*args, "remark");
    const EncodableValue* config = Lookup(*args, "config");
    if (!remark || !config) {
      result->Error(kInvalidArguments, "Missing remark or config");
      return;
    }
    const auto* configText = std::get_if<std::string>(config);
    // The remark must be a string, though its value is not used here.
    if (!std::holds_alternative<std::string>(*remark) || !configText) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    const EncodableValue* proxy = Lookup(*args, "proxy_only");
    const auto* proxyFlag = proxy ? std::get_if<bool>(proxy) : nullptr;
    // proxy_only is optional, and a missing or non-boolean value counts as false.
    const bool proxyOnly = proxyFlag && *proxyFlag;
    SharedResult shared(std::move(result));
    ConnectionWorkers* workers = &state.workers();
    // The config text is copied into the worker's lambda, since the worker runs after this handler
    // has returned.
    const std::string text = *configText;
    state.Launch([workers, text, proxyOnly, shared, restart] {
      // Both paths answer the shared result themselves, from inside ConnectionWorkers.
      restart ? workers->Restart(text, proxyOnly, shared) : workers->Start(text, proxyOnly, shared);
    });
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    SharedResult shared(std::move(result));
    ConnectionWorkers* workers = &state.workers();
    state.Launch([workers, shared] { workers->Stop(shared); });
  } else if (method == "getVpnTunnelState") {
    SharedResult shared(std::move(result));
    PluginState* raw = &state;
    state.Launch([raw, shared] {
      const EncodableValue answer = TunnelState(*raw);
      AnswerOnUIThread(raw->ui(), shared, [answer](MethodResult<EncodableValue>& r) { r.Success(answer); });
    });
  } else if (method == "getServerDelay" || method == "getConnectedServerDelay") {
    const bool connected = method == "getConnectedServerDelay";
    const EncodableMap* args = ArgumentMap(call);
    const EncodableValue* url = args ? Lookup(*args, "url") : nullptr;
    // getConnectedServerDelay needs only a url; getServerDelay also needs a config string.
    const EncodableValue* config = args && !connected ? Lookup(*args, "config") : nullptr;
    const auto* urlText = url ? std::get_if<std::string>(url) : nullptr;
    const auto* configText = config ? std::get_if<std::string>(config) : nullptr;
    if (!urlText || (!connected && !configText)) {
      result->Error(kInvalidArguments, "Invalid arguments for " + method);
      return;
    }
    SharedResult shared(std::move(result));
    const std::string urlValue = *urlText;
    // In the connected case the config stays empty and is not passed on.
    const std::string configValue = configText ? *configText : std::string();
    PluginState* raw = &state;
    // The answer goes back through the platform thread like every other channel message.
    state.Launch([raw, shared, urlValue, configValue, connected] {
      const std::int32_t delay = connected ? raw->controller().GetConnectedServerDelay(urlValue)
                                           : raw->controller().GetServerDelay(configValue, urlValue);
      AnswerOnUIThread(raw->ui(), shared, [delay](MethodResult<EncodableValue>& r) { r.Success(EncodableValue(delay)); });
    });
  } else if (method == "getCoreVersion") {
    AnswerCoreVersion(statePtr, SharedResult(std::move(result)));
  } else if (method == "isProcessElevated") {
    result->Success(EncodableValue(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    // An elevated process answers true without a relaunch. Otherwise the answer is true only when
    // the elevated copy launched, after which this process has been asked to quit.
    if (IsProcessElevated() || RequestElevationRestart()) {
      result->Success(EncodableValue(true));
    } else {
      result->Error(kElevationDenied, kElevationDeniedMessage);
    }
  } else {
    // Unknown method names get NotImplemented.
    result->NotImplemented();
  }
}

}  // namespace corvane::plugin
