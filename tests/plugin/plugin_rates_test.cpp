// The per-sample counts of the status events as the UI reads them: totals that begin again
// from 0 (a new core's counters) show as new bytes, never as a negative rate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/controller/engines.h"
#include "tests/plugin/plugin_fixture.h"

namespace corvane::testing {
namespace {

using flutter::EncodableValue;
using Kind = MethodReply::Kind;

// A proxy engine whose totals the test sets.
class SetTotalsProxy final : public controller::ProxyEngine {
 public:
  bool Start(const std::string&) override { return true; }
  void Stop() override {}
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = upTotal.load();
    down = downTotal.load();
  }
  std::int32_t GetServerDelay(const std::string&, const std::string&) override { return -1; }
  std::int32_t GetConnectedServerDelay(const std::string&) override { return -1; }
  std::string GetCoreVersion() override { return "Unknown"; }

  std::atomic<std::int64_t> upTotal{0};
  std::atomic<std::int64_t> downTotal{0};
};

TEST(PluginRates, TotalsThatBeginAgainAreNewBytesNotANegativeRate) {
  auto engine = std::make_unique<SetTotalsProxy>();
  SetTotalsProxy& totals = *engine;
  auto controller = std::make_shared<VpnController>(std::move(engine), nullptr, [] { return false; });
  PluginHarness plugin(controller);
  ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);
  const MethodReply started = plugin.Call("startVless", StartArgs("{\"inbounds\": []}", EncodableValue(true)));
  ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;

  // Waits for the sample that shows these totals.
  const auto sampleShowing = [&](std::int64_t up, std::int64_t down) {
    totals.upTotal = up;
    totals.downTotal = down;
    auto events = plugin.WaitForStatus(plugin.States().size() + 1);
    for (int tick = 0; tick < 10 && (events.back().at(3) != std::to_string(up) || events.back().at(4) != std::to_string(down));
         ++tick)
      events = plugin.WaitForStatus(events.size() + 1);
    return events.back();
  };
  // Elements 2 to 5: bytes since the previous sample, then the totals.
  const auto counts = [](const std::vector<std::string>& event) {
    return std::vector<std::string>(event.begin() + 1, event.begin() + 5);
  };
  EXPECT_EQ(counts(sampleShowing(1000, 5000)), (std::vector<std::string>{"1000", "5000", "1000", "5000"}));
  EXPECT_EQ(counts(sampleShowing(1500, 9000)), (std::vector<std::string>{"500", "4000", "1500", "9000"}));
  EXPECT_EQ(counts(sampleShowing(200, 300)), (std::vector<std::string>{"200", "300", "200", "300"}));
  for (const auto& event : plugin.StatusEvents()) {
    ASSERT_EQ(event.size(), 6u);
    EXPECT_GE(std::stoll(event[1]), 0);
    EXPECT_GE(std::stoll(event[2]), 0);
  }
  EXPECT_EQ(plugin.Call("stopVless").kind, Kind::kSuccess);
}

}  // namespace
}  // namespace corvane::testing
