// A proxy session whose core dies, inside the end-to-end world: the session ends by itself. The
// console service then reports running=0 to corvanectl, the plugin host's UI gets
// "DISCONNECTED", and the user's own proxy setting (a company proxy with its script) is back
// before either is told, all within about a second of the kill.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/controller/vpn_controller.h"
#include "tests/plugin/plugin_fixture.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/service_fixture.h"
#include "tests/standins/standin_os.h"
#include "tests/world/world.h"

namespace corvane::testing {
namespace {

using namespace corvane::world;
using flutter::EncodableValue;
using Kind = MethodReply::Kind;
using Clock = std::chrono::steady_clock;

void KillXray() {
  for (const auto& p : standin::ListProcesses())
    if (p.imageName == "xray.exe") standin::KillProcess(p.pid);
}

std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Wine starts each program of a check slowly: "about a second" gets room there.
std::int64_t AboutASecond() { return RunningUnderWine() ? 10000 : 3000; }

class ProxyEndWorld : public ServiceFixture {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_WORLD();
    users_ = SetCompanyProxy();
    socks_ = FreeLoopbackPort();
    config_ = VlessConfig(socks_, FreeLoopbackPort());
  }

  bool PageLoadsThroughTheSession() const { return HttpGetViaSocks(socks_, kHttpAddress, kHttpPort).ok; }

  ProxyWorld world_;
  UserProxySetting users_;
  int socks_ = 0;
  std::string config_;
};

TEST_F(ProxyEndWorld, ConsoleServiceReportsTheEndAndPutsTheProxyBack) {
  auto service = StartConsoleService(world_.bin());
  WriteFileBytes(folder_.path() / "proxy.json", config_);
  std::string out;
  ASSERT_EQ(Ctl("start " + (folder_.path() / "proxy.json").string() + " --proxy-only", out), 0) << out;
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(socks_); }, 30000)) << ReadFileBytes(folder_.path() / "service.out");
  EXPECT_TRUE(PageLoadsThroughTheSession());
  ASSERT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(out.rfind("running=1 tunnel=1 ", 0), 0u) << out;

  const auto killed = Clock::now();
  KillXray();
  bool ended = false;
  WaitUntil([&] { return ended = Ctl("status", out) == 0 && out.rfind("running=0 tunnel=0 ", 0) == 0; }, 30000);
  const std::int64_t tookMs = MsSince(killed);
  ASSERT_TRUE(ended) << out;
  EXPECT_LE(tookMs, AboutASecond());
  // Put back before the end was reported, not at the next stop.
  EXPECT_EQ(ReadUserProxySetting(), users_);
  EXPECT_NE(ReadFileBytes(folder_.path() / "service.out").find("Xray process terminated unexpectedly"),
            std::string::npos);

  ASSERT_EQ(Ctl("stop", out), 0);
  EXPECT_EQ(ReadUserProxySetting(), users_);
}

TEST_F(ProxyEndWorld, PluginHostTellsTheUiAndPutsTheProxyBack) {
  auto controller = std::make_shared<VpnController>(MakeProxyEngine(world_.xray()), nullptr, [] { return false; });
  PluginHarness plugin(controller);
  ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);
  const MethodReply started = plugin.Call("startVless", StartArgs(config_, EncodableValue(true)));
  ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;
  ASSERT_TRUE(WaitUntil([&] { return !plugin.States().empty() && plugin.States().back() == "CONNECTED"; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(socks_); }, 30000));
  EXPECT_TRUE(PageLoadsThroughTheSession());

  const auto killed = Clock::now();
  KillXray();
  ASSERT_TRUE(WaitUntil([&] { return plugin.States().back() == "DISCONNECTED"; }, 30000));
  EXPECT_LE(MsSince(killed), AboutASecond());
  EXPECT_EQ(plugin.StatusEvents().back(), (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"}));
  EXPECT_EQ(ReadUserProxySetting(), users_);
  EXPECT_FALSE(controller->IsRunning());
  EXPECT_FALSE(PageLoadsThroughTheSession());
  const MethodReply state = plugin.Call("getVpnTunnelState");
  ASSERT_EQ(state.kind, Kind::kSuccess);
  EXPECT_EQ(std::get<flutter::EncodableMap>(state.value).at(EncodableValue("running")), EncodableValue(false));
  bool told = false;
  for (const auto& line : TunnelLogLines())
    told |= line.find("VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter") != std::string::npos;
  EXPECT_TRUE(told);

  ASSERT_EQ(plugin.Call("stopVless").kind, Kind::kSuccess);
  EXPECT_EQ(ReadUserProxySetting(), users_);
  EXPECT_TRUE(plugin.host().Misuses().empty());
}

}  // namespace
}  // namespace corvane::testing
