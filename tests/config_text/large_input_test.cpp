// Every entry point on 16 MiB hostile texts: each must finish (linear time, no recursion per
// character) and must not crash, on both targets (under Wine too). Figures come from the
// benchmark.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/proxy/proxy_config_text.h"
#include "core/stats/stats_parsers.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"
#include "tests/config_text/adversarial.h"

namespace corvane {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_INSTRUMENTED 1
#endif

// The sanitizer builds walk the same paths on a quarter of the size, at a pace they keep.
#ifdef CORVANE_INSTRUMENTED
constexpr std::size_t kSize = 4u << 20;
#else
constexpr std::size_t kSize = 16u << 20;
#endif

TEST(LargeInput, EveryEntryPointSurvivesHostileTextsOfSixteenMebibytes) {
  const text::LineSink quiet = [](const std::string&) {};
  const PortQuestions ports{[](std::int32_t) { return false; }, [] { return std::uint16_t{40000}; }};
  for (const testing::NamedText& sample : testing::AdversarialTexts(kSize)) {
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
      EXPECT_GT(totals.uplink, static_cast<std::int64_t>(kSize / 100));  // one per entry of ~60 bytes
    }
  }
}

// Texts dense with keys that really match: every entry point still answers what it should.
TEST(LargeInput, DenseMatchTextsGiveTheirAnswers) {
  const text::LineSink quiet = [](const std::string&) {};
  const PortQuestions taken{[](std::int32_t port) { return port != 10808; }, [] { return std::uint16_t{40000}; }};
  for (const testing::NamedText& sample : testing::DenseMatchTexts(kSize)) {
    SCOPED_TRACE(sample.name);
    const std::string& text = sample.text;
    if (sample.name == "dense inbounds" || sample.name == "dense local ports") {
      EXPECT_EQ(FindSocksPort(text, quiet), 10808);
      EXPECT_EQ(SocksPortOf(text), 10808);
      std::string moved = text;
      EXPECT_EQ(MoveTakenPorts(moved, taken), PortMove::kChanged);
      // Every local listener moved; the server's equal port did not.
      EXPECT_EQ(moved.find("\"port\": 10808"), moved.rfind("\"port\": 10808"));
      EXPECT_NE(moved.find("\"address\": \"203.0.113.5\", \"port\": 10808"), std::string::npos);
      // Every listen address moved; every destination stayed.
      EXPECT_EQ(moved.find("\"listen\": \"127.0.0.1:10808"), std::string::npos);
      const auto count = [](const std::string& in, const std::string& word) {
        std::size_t n = 0;
        for (std::size_t at = in.find(word); at != std::string::npos; at = in.find(word, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(count(moved, "\"ip\": \"127.0.0.1:10808\""), count(text, "\"ip\": \"127.0.0.1:10808\""));
      const std::string rewritten = PrepareTunnelConfig("", text, quiet, quiet);
      EXPECT_EQ(rewritten.find("[::1]"), std::string::npos);
      EXPECT_NE(rewritten.find("\"tag\": \"api\",\n      \"port\": 10086"), std::string::npos);
    }
    if (sample.name == "distinct statistics names") {
      EXPECT_GT(ParseStatsQueryLines(text).size(), kSize / 64);
    }
    if (sample.name == "long bypass list") {
      std::string config = text;
      const TunnelMeta meta = ParseTunnelMeta(config);
      EXPECT_EQ(meta.panelHost, "panel.example.org");
      EXPECT_GT(meta.bypassSubnets.size(), kSize / 16);
      EXPECT_EQ(meta.bypassSubnets.back(), "10.9.9.0/24");
      EXPECT_EQ(config.find("corvaneMeta"), std::string::npos);
    }
    if (sample.name == "ports in one object") {
      EXPECT_EQ(FindSocksPort(text, quiet), 1);
      EXPECT_EQ(SocksPortOf(text), 1);
    }
    if (sample.name == "dense comments") {
      EXPECT_EQ(FindSocksPort(text, quiet), 10808);
      EXPECT_EQ(SocksPortOf(text), 10808);
      EXPECT_EQ(FindServerAddress(text, quiet), "203.0.113.5");
      std::string moved = text;
      EXPECT_EQ(MoveTakenPorts(moved, taken), PortMove::kChanged);
      // Every inbound's 10808 moved, the server's did not; the commented-out ones and the
      // destinations stayed.
      EXPECT_EQ(moved.find("\"port\": 10808"), moved.find("\"address\": \"203.0.113.5\", \"port\": 10808") + 26);
      EXPECT_EQ(moved.size(), text.size());
      EXPECT_EQ(std::count(moved.begin(), moved.end(), '#'), std::count(text.begin(), text.end(), '#'));
      EXPECT_NE(moved.find("// {\"port\": 1080, \"protocol\": \"socks\"},\n    /* {\"tag\": \"in_proxy\", \"port\": 1081} */"),
                std::string::npos);
      EXPECT_NE(moved.find("\"ip\": \"127.0.0.1:10808\""), std::string::npos);
    }
    if (sample.name == "dense statistics") {
      const TrafficTotals tunnel = ParseTunnelTraffic(text);
      EXPECT_EQ(tunnel.uplink, 7);
      EXPECT_EQ(tunnel.downlink, 0);
      EXPECT_EQ(ParseStatsQueryLines(text).size(), 4097u);
    }
  }
}

}  // namespace
}  // namespace corvane
