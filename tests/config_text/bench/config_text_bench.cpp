// Every entry point of the configuration text engine on a typical 10 KB client configuration,
// on 16 MiB hostile texts and on 16 MiB texts dense with keys that really match.
//   corvane_config_text_bench --benchmark_min_time=0.1
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "core/proxy/proxy_config_text.h"
#include "core/stats/stats_parsers.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"
#include "tests/config_text/adversarial.h"

namespace corvane {
namespace {

// Discards every line, so entry points that report through a sink are measured without any output
// cost.
const text::LineSink kQuiet = [](const std::string&) {};

// A VLESS client configuration of about 10 KB, most of it routing rules, as users have them.
std::string TypicalConfig() {
  // The raw text stops inside the "rules" array. The loop and the closing line below fill it and
  // close it, so the finished text is one balanced object.
  std::string config = R"({
  "log": {"loglevel": "warning"},
  "corvaneMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["10.0.0.0/8", "192.168.0.0/16"]},
  "inbounds": [
    {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
     "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}, "settings": {"auth": "noauth", "udp": true}},
    {"tag": "http", "port": 10809, "listen": "127.0.0.1", "protocol": "http", "settings": {}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example.com", "port": 443,
                             "users": [{"id": "0b6d1b43-1b7e-4c53-9a0c-7f7c6c0b8a11", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                            "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "shortId": "6ba85179e30d4fc2"}}},
    {"tag": "direct", "protocol": "freedom", "settings": {}},
    {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}
  ],
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [
)";
  // The size is checked before each rule is added, so the text grows to just over 10000 bytes
  // before the closing rule. Every third rule, starting at i = 0, goes to "block" and the others
  // to "direct": rules 0 and 3 block, rules 1 and 2 direct.
  for (int i = 0; config.size() < 10000; ++i) {
    config += "      {\"type\": \"field\", \"domain\": [\"domain:site" + std::to_string(i) + ".example\", \"geosite:category-" +
              std::to_string(i) + "\"], \"outboundTag\": \"" + (i % 3 == 0 ? "block" : "direct") + "\"},\n";
  }
  // The last rule has no trailing comma. The line then closes the rules array, the routing object
  // and the outer object, in that order.
  config += "      {\"type\": \"field\", \"ip\": [\"geoip:private\"], \"outboundTag\": \"direct\"}\n    ]\n  }\n}\n";
  return config;
}

// Entry points that change their text in place get a copy made outside the timed region.
using EntryPoint = std::function<void(benchmark::State&, const std::string&)>;

// Pauses the clock only for the copy. An entry point that edits its text then starts each
// iteration from the unchanged original, and the copy stays out of its figure.
std::string Untimed(benchmark::State& state, const std::string& text) {
  state.PauseTiming();
  std::string copy = text;
  state.ResumeTiming();
  return copy;
}

std::vector<std::pair<std::string, EntryPoint>> EntryPoints() {
  // The first answer is true for every port except 10808, and the second always gives 40000. The
  // AllTaken and AllFree variants below swap the first answer for a constant false or true.
  const PortQuestions ports{[](std::int32_t port) { return port != 10808; }, [] { return std::uint16_t{40000}; }};
  return {
      {"FindServerAddress", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(FindServerAddress(t, kQuiet)); }},
      {"FindSocksPort", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(FindSocksPort(t, kQuiet)); }},
      {"ParseTunnelMeta",
       [](benchmark::State& s, const std::string& t) {
         // ParseTunnelMeta takes a mutable string, so each iteration needs a fresh copy. Without
         // it, later iterations would parse a text that had already been changed.
         std::string copy = Untimed(s, t);
         benchmark::DoNotOptimize(ParseTunnelMeta(copy));
       }},
      {"PrepareTunnelConfig",
       [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(PrepareTunnelConfig("", t, kQuiet, kQuiet)); }},
      {"InjectRoutingRules",
       [](benchmark::State& s, const std::string& t) {
         std::string copy = Untimed(s, t);
         benchmark::DoNotOptimize(InjectRoutingRules(copy, "vpn.example.com", {"panel.example.org"}));
       }},
      {"IsBalancedJson", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(IsBalancedJson(t)); }},
      {"SocksPortOf", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(SocksPortOf(t)); }},
      {"MoveTakenPorts",
       [ports](benchmark::State& s, const std::string& t) {
         std::string copy = Untimed(s, t);
         benchmark::DoNotOptimize(MoveTakenPorts(copy, ports));
       }},
      {"MoveTakenPorts/AllTaken",
       [](benchmark::State& s, const std::string& t) {
         std::string copy = Untimed(s, t);
         benchmark::DoNotOptimize(MoveTakenPorts(copy, {[](std::int32_t) { return false; }, [] { return std::uint16_t{40000}; }}));
       }},
      {"MoveTakenPorts/AllFree",
       [](benchmark::State& s, const std::string& t) {
         std::string copy = Untimed(s, t);
         benchmark::DoNotOptimize(MoveTakenPorts(copy, {[](std::int32_t) { return true; }, [] { return std::uint16_t{40000}; }}));
       }},
      {"StatsAndApiMembers",
       [](benchmark::State& s, const std::string& t) {
         std::string copy = Untimed(s, t);
         // Adds the stats members first, then inserts an api member on 10085 only when none is
         // found, in the same order ProxyRewrite uses in the comments test.
         AddStatsMembers(copy);
         if (!HasApiMember(copy)) InsertApiMember(copy, 10085);
         benchmark::DoNotOptimize(copy);
       }},
      {"ApiAddressFromText", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(ApiAddressFromText(t)); }},
      {"ParseStatsQueryLines", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(ParseStatsQueryLines(t)); }},
      {"ParseTunnelTraffic", [](benchmark::State&, const std::string& t) { benchmark::DoNotOptimize(ParseTunnelTraffic(t)); }},
  };
}

// Built once, on first use, and kept for the whole run. Every Typical10KB benchmark and the
// whole-rewrite benchmark read this same text.
const std::string& Typical() {
  static const std::string config = TypicalConfig();
  return config;
}

const std::vector<testing::NamedText>& Hostile() {
  // 16u << 20 is 16 MiB, 16,777,216 bytes. Because this is a function-local static, the texts are
  // built only when a Hostile16MiB benchmark first runs, not at registration.
  static const std::vector<testing::NamedText> texts = testing::AdversarialTexts(16u << 20);
  return texts;
}

const std::vector<testing::NamedText>& Dense() {
  // Built lazily like Hostile(), so a run limited to the Typical10KB benchmarks never builds these
  // texts.
  static const std::vector<testing::NamedText> texts = testing::DenseMatchTexts(16u << 20);
  return texts;
}

// What the tunnel session does with a configuration before Xray starts.
void BM_WholeTunnelRewrite_Typical(benchmark::State& state) {
  for (auto _ : state) {
    // The copy sits inside the timed loop because ParseTunnelMeta changes the text it is given,
    // and each pass must start from the original.
    std::string config = Typical();
    // The meta is read first because its panelHost is what PrepareTunnelConfig receives.
    // FindSocksPort then reads the text as ParseTunnelMeta left it.
    const TunnelMeta meta = ParseTunnelMeta(config);
    benchmark::DoNotOptimize(PrepareTunnelConfig(meta.panelHost, config, kQuiet, kQuiet));
    benchmark::DoNotOptimize(FindSocksPort(config, kQuiet));
  }
  // Reports throughput against the input size, not against the rewritten output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Typical().size()));
}
BENCHMARK(BM_WholeTunnelRewrite_Typical);

// Untimed runs first: the figures are those of the code, not of the first touch of fresh
// heap pages, which costs far more on some virtual machines than on the machines the product
// runs on.
constexpr double kWarmUp = 0.3;

// Registers one benchmark per entry point for the typical text. It then registers one per entry
// point and per named text in the hostile set, and again in the dense set.
bool RegisterAll() {
  for (const auto& [name, run] : EntryPoints()) {
    // The pair lives in the temporary vector that EntryPoints() returned, which is destroyed after
    // this loop, so the callable is copied into the lambda. A C++17 lambda also cannot capture a
    // structured binding directly.
    benchmark::RegisterBenchmark(("Typical10KB/" + name).c_str(), [run = run](benchmark::State& state) {
      for (auto _ : state) run(state, Typical());
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Typical().size()));
    });
  }
  // Only the names and the count are read here, at size 0. Index i is later looked up in the 16
  // MiB list, so both calls must list the same texts in the same order.
  for (std::size_t i = 0; i < testing::AdversarialTexts(0).size(); ++i) {
    const std::string textName = testing::AdversarialTexts(0)[i].name;
    for (const auto& [name, run] : EntryPoints()) {
      // Each of these benchmarks reports in milliseconds and first runs untimed for at least
      // kWarmUp seconds.
      benchmark::RegisterBenchmark(("Hostile16MiB/" + textName + "/" + name).c_str(),
                                   [run = run, i](benchmark::State& state) {
                                     // Fetched before the loop, so building the large texts on
                                     // first use falls outside the timed iterations.
                                     const std::string& text = Hostile()[i].text;
                                     for (auto _ : state) run(state, text);
                                     state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
                                   })
          ->Unit(benchmark::kMillisecond)
          ->MinWarmUpTime(kWarmUp);
    }
  }
  for (std::size_t i = 0; i < testing::DenseMatchTexts(0).size(); ++i) {
    const std::string textName = testing::DenseMatchTexts(0)[i].name;
    for (const auto& [name, run] : EntryPoints()) {
      benchmark::RegisterBenchmark(("Dense16MiB/" + textName + "/" + name).c_str(),
                                   [run = run, i](benchmark::State& state) {
                                     const std::string& text = Dense()[i].text;
                                     for (auto _ : state) run(state, text);
                                     state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
                                   })
          ->Unit(benchmark::kMillisecond)
          ->MinWarmUpTime(kWarmUp);
    }
  }
  // Returns a value only so that the call can initialise kRegistered at namespace scope.
  return true;
}

// Initialising this constant runs RegisterAll during static initialisation, as BENCHMARK does for
// the whole-rewrite benchmark above.
const bool kRegistered = RegisterAll();

}  // namespace
}  // namespace corvane
