// Connection workers: a stop overtakes a connect in flight, the end of an in-process tunnel
// reaches the UI, and the plugin can be destroyed while workers still run.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/plugin/plugin_fixture.h"
#include "tests/standins/standin_world.h"

namespace corvane::testing {
namespace {

using flutter::EncodableValue;
using Kind = MethodReply::Kind;
using namespace std::chrono_literals;

class PluginWorkersTest : public ::testing::Test {
 protected:
  std::shared_ptr<GatedProxyEngine::Shared> proxy_ = std::make_shared<GatedProxyEngine::Shared>();
  std::shared_ptr<ScriptedTunnelEngine::Shared> tunnel_ = std::make_shared<ScriptedTunnelEngine::Shared>();
  std::shared_ptr<VpnController> controller_ = std::make_shared<VpnController>(
      std::make_unique<GatedProxyEngine>(proxy_), std::make_unique<ScriptedTunnelEngine>(tunnel_), [] { return false; });
  PluginHarness plugin_{controller_};
};

TEST_F(PluginWorkersTest, StopDuringAConnectInFlightWins) {
  ASSERT_EQ(plugin_.host().Listen(kStatus).kind, Kind::kSuccess);
  const size_t logFrom = TunnelLogLines().size();
  proxy_->holdStart = true;
  auto start = std::async(std::launch::async,
                          [&] { return plugin_.Call("startVless", StartArgs("{}", EncodableValue(true))); });
  ASSERT_TRUE(proxy_->startGate.WaitForEntry());
  // The stop worker asks for the service only after it has overtaken the connect.
  const int asked = plugin_.services().connects();
  auto stop = std::async(std::launch::async, [&] { return plugin_.Call("stopVless"); });
  for (int i = 0; i < 1000 && plugin_.services().connects() == asked; ++i) std::this_thread::sleep_for(10ms);
  const bool overtaken = plugin_.services().connects() > asked;
  proxy_->startGate.Open();
  ASSERT_TRUE(overtaken);

  const MethodReply started = start.get();
  const MethodReply stopped = stop.get();
  ASSERT_EQ(started.kind, Kind::kSuccess);
  EXPECT_EQ(started.value, EncodableValue(false));
  ASSERT_EQ(stopped.kind, Kind::kSuccess);
  EXPECT_EQ(stopped.value, EncodableValue(false));

  // Greeting, connecting, then two disconnects (the stop's and the undone start's).
  const auto events = plugin_.WaitForStatus(4);
  ASSERT_EQ(plugin_.States(), (std::vector<std::string>{"DISCONNECTED", "CONNECTING", "DISCONNECTED", "DISCONNECTED"}));
  for (const auto& event : events) EXPECT_EQ(event, (std::vector<std::string>{"0", "0", "0", "0", "0", event[5]}));
  EXPECT_FALSE(proxy_->running.load());
  EXPECT_FALSE(controller_->IsRunning());
  EXPECT_TRUE(TunnelLogHasLine("Start aborted: disconnect requested during connect", logFrom));
  // No timer is left: nothing more arrives.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(plugin_.States().size(), 4u);
  EXPECT_EQ(plugin_.Call("getVpnTunnelState").value,
            EncodableValue(flutter::EncodableMap{{EncodableValue("running"), EncodableValue(false)},
                                                 {EncodableValue("tunnelReady"), EncodableValue(false)},
                                                 {EncodableValue("adapterPresent"), EncodableValue(false)}}));
}

TEST_F(PluginWorkersTest, TunnelThatEndsOnItsOwnIsReportedOnce) {
  ASSERT_EQ(plugin_.host().Listen(kStatus).kind, Kind::kSuccess);
  ASSERT_EQ(plugin_.Call("startVless", StartArgs("{}", std::nullopt)).kind, Kind::kSuccess);
  // A first timer sample says the tunnel is ready.
  plugin_.WaitForStatus(3);
  ASSERT_EQ(plugin_.States().at(2), "CONNECTED");
  const size_t logFrom = TunnelLogLines().size();
  tunnel_->End();
  tunnel_->End();  // a second end changes nothing
  std::vector<std::string> states;
  for (int i = 0; i < 100; ++i) {
    states = plugin_.States();
    if (states.back() == "DISCONNECTED") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(states.back(), "DISCONNECTED");
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> later = plugin_.States();
  EXPECT_EQ(later.size(), states.size());
  EXPECT_EQ(std::count(later.begin() + 2, later.end(), "DISCONNECTED"), 1);
  EXPECT_TRUE(TunnelLogHasLine("VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter", logFrom));
}

// Destroying the engine (and the plugin) while a worker is held inside the controller: the
// worker finishes against the shared state, the connection ends stopped, nothing crashes.
TEST_F(PluginWorkersTest, DestructionDuringAConnect) {
  proxy_->holdStart = true;
  plugin_.host().InvokeMethod(kMethods, "startVless", StartArgs("{}", EncodableValue(true)), 1ms);
  ASSERT_TRUE(proxy_->startGate.WaitForEntry());
  std::thread opener([this] {
    std::this_thread::sleep_for(200ms);
    proxy_->startGate.Open();
  });
  plugin_.DestroyHost();
  opener.join();
  EXPECT_FALSE(controller_->IsRunning());
  EXPECT_FALSE(proxy_->running.load());
}

TEST_F(PluginWorkersTest, DestructionDuringAStop) {
  ASSERT_EQ(plugin_.Call("startVless", StartArgs("{}", EncodableValue(true))).kind, Kind::kSuccess);
  proxy_->holdStop = true;
  plugin_.host().InvokeMethod(kMethods, "stopVless", EncodableValue(), 1ms);
  ASSERT_TRUE(proxy_->stopGate.WaitForEntry());
  std::thread opener([this] {
    std::this_thread::sleep_for(200ms);
    proxy_->stopGate.Open();
  });
  plugin_.DestroyHost();
  opener.join();
  EXPECT_FALSE(controller_->IsRunning());
  EXPECT_FALSE(proxy_->running.load());
}

TEST_F(PluginWorkersTest, DestructionDuringADelayProbe) {
  proxy_->holdDelay = true;
  plugin_.host().InvokeMethod(kMethods, "getServerDelay",
                              EncodableValue(flutter::EncodableMap{{EncodableValue("config"), EncodableValue("{}")},
                                                                   {EncodableValue("url"), EncodableValue("http://192.0.2.1/")}}),
                              1ms);
  ASSERT_TRUE(proxy_->delayGate.WaitForEntry());
  std::thread opener([this] {
    std::this_thread::sleep_for(200ms);
    proxy_->delayGate.Open();
  });
  plugin_.DestroyHost();
  opener.join();
  // The probe thread may still hold the state; it answers nobody and lets it go.
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace corvane::testing
