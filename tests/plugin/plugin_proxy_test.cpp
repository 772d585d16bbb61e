// An in-process proxy-only connection through the xray stand-in, as the UI sees it: state
// events, the method result, one sample a second with growing totals, and the stop.
#include <gtest/gtest.h>

#include <thread>

#include "core/proxy/xray_runner.h"
#include "tests/plugin/plugin_fixture.h"
#include "tests/proxy/http_server.h"
#include "tests/proxy/proxy_world.h"

namespace corvane::testing {
namespace {

using flutter::EncodableValue;
using Kind = MethodReply::Kind;
using namespace std::chrono_literals;

// The product's proxy engine over the world's xray.exe.
class WorldProxyEngine final : public controller::ProxyEngine {
 public:
  explicit WorldProxyEngine(const std::filesystem::path& xray) : runner_(xray) {}
  bool Start(const std::string& config) override { return runner_.Start(config); }
  void Stop() override { runner_.Stop(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { runner_.GetTrafficStats(up, down); }
  std::int32_t GetServerDelay(const std::string& config, const std::string& url) override {
    return runner_.GetServerDelay(config, url);
  }
  std::int32_t GetConnectedServerDelay(const std::string& url) override { return runner_.GetConnectedServerDelay(url); }
  std::string GetCoreVersion() override { return runner_.GetCoreVersion(); }

 private:
  XrayRunner runner_;
};

std::int64_t Number(const std::string& text) { return std::stoll(text); }

TEST(PluginProxyTest, ProxyOnlyConnectSamplesEverySecondAndStops) {
  ProxyWorld world;
  TestHttpServer http;
  auto controller = std::make_shared<VpnController>(std::make_unique<WorldProxyEngine>(world.xray()), nullptr,
                                                    [] { return false; });
  PluginHarness plugin(controller);
  ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);
  const int socks = FreeLoopbackPort();

  const MethodReply started = plugin.Call("startVless", StartArgs(UserConfig(socks), EncodableValue(true)));
  ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;
  EXPECT_EQ(started.value, EncodableValue(false));
  // The "CONNECTING" event was on the platform thread's queue before the answer.
  const std::vector<std::string> atAnswer = plugin.States();
  ASSERT_GE(atAnswer.size(), 2u);
  EXPECT_EQ(atAnswer[0], "DISCONNECTED");
  EXPECT_EQ(atAnswer[1], "CONNECTING");
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 3000));

  // Traffic between samples makes the totals grow (statistics arrive with the engine's own poll).
  std::size_t sent = 0;
  plugin.WaitForStatus(3);
  ASSERT_FALSE(FetchThroughSocks(socks, http.port(), "/one", sent).empty());
  auto events = plugin.WaitForStatus(4);
  for (size_t wanted = 4; wanted < 20 && events.back().at(4) == "0"; ++wanted) events = plugin.WaitForStatus(wanted + 1);
  ASSERT_NE(events.back().at(4), "0");
  ASSERT_FALSE(FetchThroughSocks(socks, http.port(), "/two", sent).empty());
  const std::string firstDown = events.back().at(4);
  for (size_t wanted = events.size() + 1; wanted < 30 && events.back().at(4) == firstDown; ++wanted)
    events = plugin.WaitForStatus(wanted);

  std::int64_t lastUp = 0, lastDown = 0;
  for (size_t i = 2; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = events[i];
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[5], "CONNECTED");
    // One sample a second: the whole seconds since connect advance by one per sample (two
    // when the samples' own time has added up to a further second).
    if (i == 2) {
      EXPECT_EQ(e[0], "0");
    } else {
      const std::int64_t step = Number(e[0]) - Number(events[i - 1][0]);
      EXPECT_TRUE(step == 1 || step == 2) << step;
    }
    // Per-sample counts are the growth of the totals.
    EXPECT_EQ(Number(e[1]), Number(e[3]) - lastUp);
    EXPECT_EQ(Number(e[2]), Number(e[4]) - lastDown);
    EXPECT_GE(Number(e[3]), lastUp);
    EXPECT_GE(Number(e[4]), lastDown);
    lastUp = Number(e[3]);
    lastDown = Number(e[4]);
  }
  EXPECT_GT(lastUp, 0);
  EXPECT_GT(lastDown, std::stoll(firstDown));
  EXPECT_EQ(plugin.Call("getConnectedServerDelay", EncodableValue(flutter::EncodableMap{
                                                       {EncodableValue("url"), EncodableValue("http://127.0.0.1:" +
                                                                                              std::to_string(http.port()) + "/")}}))
                .kind,
            Kind::kSuccess);

  const MethodReply stopped = plugin.Call("stopVless");
  ASSERT_EQ(stopped.kind, Kind::kSuccess);
  EXPECT_EQ(stopped.value, EncodableValue(false));
  const size_t count = plugin.States().size();
  EXPECT_EQ(plugin.StatusEvents().back(), (std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"}));
  EXPECT_TRUE(ProxyIsDirect());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(plugin.States().size(), count);
  EXPECT_TRUE(plugin.host().Misuses().empty());
}

}  // namespace
}  // namespace corvane::testing
