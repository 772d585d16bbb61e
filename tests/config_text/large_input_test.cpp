// Every entry point on 16 MiB hostile texts: each must finish (linear time, no recursion per
// character) and must not crash, on both targets. Figures come from the benchmark.
#include <gtest/gtest.h>

#include "core/proxy/proxy_config_text.h"
#include "core/stats/stats_parsers.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"
#include "tests/config_text/adversarial.h"

namespace corvane {
namespace {

constexpr std::size_t kSixteenMiB = 16u << 20;

TEST(LargeInput, EveryEntryPointSurvivesSixteenMebibyteHostileTexts) {
  const text::LineSink quiet = [](const std::string&) {};
  const PortQuestions ports{[](std::int32_t) { return false; }, [] { return std::uint16_t{40000}; }};
  for (const testing::NamedText& sample : testing::AdversarialTexts(kSixteenMiB)) {
    SCOPED_TRACE(sample.name);
    const std::string& text = sample.text;
    const std::string host = FindServerAddress(text, quiet);
    const std::uint16_t socks = FindSocksPort(text, quiet);
    if (sample.name == "huge gap") {
      EXPECT_EQ(socks, 1080);
      EXPECT_EQ(host, "");  // every address lies beyond the counted gaps
      EXPECT_EQ(SocksPortOf(text), 1080);
    }
    if (sample.name == "near misses") {
      EXPECT_EQ(host, "");
      EXPECT_EQ(socks, 10807);
    }
    std::string config = text;
    const TunnelMeta meta = ParseTunnelMeta(config);
    const std::string rewritten = PrepareTunnelConfig(meta.panelHost, config, quiet, quiet);
    EXPECT_GE(rewritten.size(), config.size());
    config = text;
    InjectRoutingRules(config, "s.example", {"p.example"});
    IsBalancedJson(text);
    SocksPortOf(text);
    config = text;
    MoveTakenPorts(config, ports);
    AddStatsMembers(config);
    if (!HasApiMember(config)) InsertApiMember(config, 10085);
    ApiAddressFromText(text);
    ParseStatsQueryLines(text);
    const TrafficTotals totals = ParseTunnelTraffic(text);
    if (sample.name == "many entries") {
      EXPECT_GT(totals.uplink, 200000);
    }
  }
}

}  // namespace
}  // namespace corvane
