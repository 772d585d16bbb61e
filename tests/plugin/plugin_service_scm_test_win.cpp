// The service path as an installed application meets it: the real service installed in the
// service control manager (Wine's), the plugin library loaded by the test host, a proxy-only
// connect through the service with its status events, the user's system proxy set by the
// plugin (the service under the manager leaves its own alone), the tunnel state on the
// service path, and the stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "client/vpn_ipc_client.h"
#include "core/proxy/system_proxy.h"
#include "tests/flutter_host/host/flutter_test_host.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/installed_service_win.h"
#include "tests/service/service_process.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Kind = MethodReply::Kind;

std::vector<std::string> States(FlutterTestHost& host) {
  std::vector<std::string> states;
  for (const StreamEvent& event : host.Events("tessarine/status")) {
    const auto* list = std::get_if<flutter::EncodableList>(&event.value);
    const auto* state = list && list->size() == 6 ? std::get_if<std::string>(&list->back()) : nullptr;
    states.push_back(state ? *state : "?");
  }
  return states;
}

EncodableMap TunnelState(FlutterTestHost& host) {
  const MethodReply reply = host.InvokeMethod("tessarine", "getVpnTunnelState", EncodableValue());
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  const auto* map = std::get_if<EncodableMap>(&reply.value);
  return map ? *map : EncodableMap{};
}

using PluginServiceUnderScm = WithInstalledService<::testing::Test>;

TEST_F(PluginServiceUnderScm, ProxyOnlyConnectThroughTheInstalledService) {
  ProxyWorld world;
  ClearSystemProxy();
  Install(world.root() / "installed");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(installed_.get());

  FlutterTestHost host;
  std::string error;
  ASSERT_TRUE(host.LoadPlugin(BuiltProgram("CORVANE_PRODUCT_PLUGIN").string(), "TessarinePluginRegisterWithRegistrar",
                              error))
      << error;
  ASSERT_EQ(host.Listen("tessarine/status").kind, Kind::kSuccess);

  const int port = FreeLoopbackPort();
  // A statistics API of its own, so no other test's session holds the default one.
  const std::string api = "  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" +
                          std::to_string(FreeLoopbackPort()) + "\", \"services\": [\"StatsService\"]},\n  \"stats\": {},\n";
  const EncodableValue args(EncodableMap{{EncodableValue("remark"), EncodableValue("r")},
                                         {EncodableValue("config"), EncodableValue(UserConfig(port, api))},
                                         {EncodableValue("proxy_only"), EncodableValue(true)}});
  // The service is stopped: the start sequence starts it through the manager.
  const MethodReply started = host.InvokeMethod("tessarine", "startVless", args, std::chrono::milliseconds(60000));
  ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;
  EXPECT_TRUE(Eventually([&] { return StateOf(installed_.get()) == SERVICE_RUNNING; }, 10000));
  ASSERT_TRUE(Eventually([&] { return States(host).size() >= 3 && States(host).back() == "CONNECTED"; }, 15000));
  const std::vector<std::string> states = States(host);
  EXPECT_EQ(states[0], "DISCONNECTED");
  EXPECT_EQ(states[1], "CONNECTING");
  EXPECT_TRUE(Eventually([&] { return ProxyPointsAt(port); }, 8000));

  const EncodableMap up = TunnelState(host);
  EXPECT_EQ(up.at(EncodableValue("running")), EncodableValue(true));
  EXPECT_EQ(up.at(EncodableValue("tunnelReady")), EncodableValue(true));
  EXPECT_EQ(up.at(EncodableValue("adapterPresent")), EncodableValue(true));

  const MethodReply stopped = host.InvokeMethod("tessarine", "stopVless", EncodableValue());
  ASSERT_EQ(stopped.kind, Kind::kSuccess);
  EXPECT_EQ(States(host).back(), "DISCONNECTED");
  EXPECT_TRUE(ProxyIsDirect());
  ipc::StatusPayload status;
  ASSERT_TRUE(ipc::VpnIpcClient::QueryStatus(&status));
  EXPECT_FALSE(status.running);
  EXPECT_EQ(TunnelState(host).at(EncodableValue("running")), EncodableValue(false));
  EXPECT_TRUE(host.Misuses().empty());
}

}  // namespace
}  // namespace corvane::testing
