// A tunnel started through the plugin in process, inside the end-to-end world: when Xray is
// killed, the UI learns it through the controller's session-end listener ("DISCONNECTED"),
// the status timer stops, and the machine is as it was before the connect.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/net/route_probes.h"
#include "core/tunnel/session_env.h"
#include "tests/plugin/plugin_fixture.h"
#include "tests/standins/standin_os.h"
#include "tests/world/world.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using flutter::EncodableValue;
using Kind = MethodReply::Kind;
using namespace corvane::world;

constexpr int kApiPort = 10086;  // where the tunnel engine's poller asks
const SnapshotExcept kSubnetRoutes{{"192.168.0.0/16"}};

// The world's stand-ins as the tunnel engine's programs.
tunnel::SessionEnv WorldEnv(const StandinWorld& standins) {
  tunnel::SessionEnv env = tunnel::SystemSessionEnv();
  const fs::path xray = standins.xray();
  const fs::path tun2socks = standins.tun2socks();
  env.findXray = [xray] { return std::optional<fs::path>(xray); };
  env.findTun2Socks = [tun2socks] { return std::optional<fs::path>(tun2socks); };
  return env;
}

// The world's configuration, its inbounds written the way users do ("port" first).
std::string TunnelConfig(int socks) { return VlessConfig(socks, kApiPort, {"192.168.0.0/16"}); }

Snapshot WithoutTemp(Snapshot snapshot) {
  snapshot.sections.erase("temp");
  return snapshot;
}

bool LastStateIs(PluginHarness& plugin, const std::string& state) {
  const auto states = plugin.States();
  return !states.empty() && states.back() == state;
}

TEST(PluginWorld, KilledXrayReachesTheUiAsDisconnectedAndTheMachineIsRestored) {
  CORVANE_REQUIRE_WORLD();
  StandinWorld standins;
  for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) WriteFileBytes(standins.bin() / asset, "");
  Snapshot before;
  WaitUntil([&] { return (before = TakeSnapshot()).sections.count("errors") == 0; }, 20000);
  ASSERT_EQ(before.sections.count("errors"), 0u) << before.sections["errors"].front();

  auto controller = std::make_shared<VpnController>(nullptr, MakeTunnelEngine(WorldEnv(standins)),
                                                    [] { return TunnelAdapterPresent(); });
  {
    PluginHarness plugin(controller);
    ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);
    const MethodReply started = plugin.Call("startVless", StartArgs(TunnelConfig(FreeLoopbackPort()), std::nullopt),
                                            std::chrono::milliseconds(60000));
    ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;
    ASSERT_TRUE(WaitUntil([&] { return LastStateIs(plugin, "CONNECTED"); }, 60000));
    const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
    EXPECT_TRUE(page.ok) << page.error;

    for (const auto& p : standin::ListProcesses())
      if (p.imageName == "xray.exe") standin::KillProcess(p.pid);
    ASSERT_TRUE(WaitUntil([&] { return LastStateIs(plugin, "DISCONNECTED"); }, 30000));
    EXPECT_EQ(plugin.StatusEvents().back(), (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"}));
    EXPECT_TRUE(TunnelLogHasLine("VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter"));
    const MethodReply state = plugin.Call("getVpnTunnelState");
    ASSERT_EQ(state.kind, Kind::kSuccess);
    const auto& map = std::get<flutter::EncodableMap>(state.value);
    EXPECT_EQ(map.at(EncodableValue("running")), EncodableValue(false));

    // Routes, addresses, DNS and processes are as before; the ended session's configuration
    // file stays until the next stop or start.
    std::string diff;
    EXPECT_TRUE(WaitUntil([&] { return (diff = SnapshotDiff(WithoutTemp(before), WithoutTemp(TakeSnapshot()),
                                                            kSubnetRoutes)).empty(); },
                          15000))
        << diff;
    // The timer ended with the session: no sample follows.
    const std::size_t count = plugin.States().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(plugin.States().size(), count);

    // The stop runs the whole network cleanup, each command a program of its own: on a loaded
    // machine under Wine that alone can pass the default ten seconds.
    ASSERT_EQ(plugin.Call("stopVless", EncodableValue(), std::chrono::milliseconds(60000)).kind, Kind::kSuccess);
    EXPECT_EQ(SnapshotDiff(before, TakeSnapshot(), kSubnetRoutes), "");
    EXPECT_TRUE(plugin.host().Misuses().empty());
  }
  controller.reset();
  EXPECT_EQ(SnapshotDiff(before, TakeSnapshot(), kSubnetRoutes), "");
}

}  // namespace
}  // namespace corvane::testing
