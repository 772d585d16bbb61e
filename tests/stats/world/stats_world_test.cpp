// The traffic counters of both modes inside the world (tests/world), read the way the status
// timer reads them: a download moves the download total by its own size once, an idle session
// stays put (the statistics API's own queries count nowhere), and every session starts at 0.
// The totals come from the API in process: no "xray api statsquery" runs while connected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/proxy/xray_runner.h"
#include "core/tunnel/session_env.h"
#include "core/tunnel/vpn_service.h"
#include "tests/standins/standin_world.h"
#include "tests/world/world.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::world;

constexpr std::int64_t kDownload = 1000000;
constexpr std::int64_t kIdleLimit = 1024;
// Polls an idle session sits through (one a second): each would show if the API's own
// queries counted as traffic.
constexpr int kIdlePolls = 10;

// A configuration as many users write it: no api, stats or policy of its own (the product adds
// them, with the inbound counters switched on), a SOCKS and an HTTP inbound, "port" first.
std::string PlainConfig(int socksPort) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"port": )" + std::to_string(socksPort) + R"(, "listen": "127.0.0.1", "protocol": "socks", "tag": "socks",
     "settings": {"auth": "noauth", "udp": true}},
    {"port": )" + std::to_string(testing::FreeLoopbackPort()) + R"(, "listen": "127.0.0.1", "protocol": "http", "tag": "http"}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": ")" + std::string(kServerAddress) + R"(", "port": )" + std::to_string(kServerPort) + R"(,
                  "users": [{"id": "0c4b5e8a-7d3f-4a8e-9b1c-2f6d8e0a1b3c", "encryption": "none"}]}]},
     "streamSettings": {"network": "tcp", "security": "tls"}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]},
  "corvaneMeta": {"panelHost": ")" + std::string(kPanelName) + R"(", "bypassSubnets": []}
}
)";
}

struct Totals {
  std::int64_t up = 0;
  std::int64_t down = 0;
};

// One engine as the tests drive it.
struct Engine {
  std::function<bool(const std::string& config)> start;  // true once traffic can flow
  std::function<void()> stop;
  std::function<Totals()> totals;
  std::function<HttpResult(const std::string& path)> get;
};

class StatsWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InWorld()) GTEST_SKIP() << "needs the end-to-end world (tests/world/run_in_world.sh)";
    for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins_.bin() / asset, "");
    socks_ = testing::FreeLoopbackPort();
  }

  void TearDown() override {
    if (!InWorld()) return;
    EXPECT_EQ(testing::ReadFileBytes(commandRuns_), "") << "statistics read with the command while the API answered";
  }

  // API calls the stand-ins have answered so far.
  std::size_t ApiCalls() const { return testing::SplitLines(testing::ReadFileBytes(apiCalls_)).size(); }

  Engine Tunnel() {
    tunnel::SessionEnv env = tunnel::SystemSessionEnv();
    env.findXray = [this] { return std::optional<fs::path>(standins_.xray()); };
    env.findTun2Socks = [this] { return std::optional<fs::path>(standins_.tun2socks()); };
    auto service = std::make_shared<VpnService>(env);
    Engine engine;
    engine.start = [service](const std::string& config) {
      if (!service->Start(config).empty()) return false;
      // Ready, and the DNS step after it done: the session is whole.
      return WaitUntil([&] { return service->IsTunnelReady(); }, 40000) &&
             WaitUntil([] { return !testing::SplitLines(testing::ReadFileBytes(DnsFile())).empty(); }, 10000);
    };
    engine.stop = [service] { service->Stop(); };
    engine.totals = [service] {
      Totals t;
      service->GetTrafficStats(t.up, t.down);
      return t;
    };
    engine.get = [](const std::string& path) { return HttpGet(kHttpAddress, kHttpPort, path, 20000); };
    return engine;
  }

  Engine Proxy() {
    auto runner = std::make_shared<XrayRunner>(standins_.xray());
    Engine engine;
    engine.start = [runner](const std::string& config) {
      // The system proxy is not what this test is about; the SOCKS port is asked directly (the
      // session moves it when the last session's port is still held).
      if (!runner->Start(config, false)) return false;
      return WaitUntil([&] { return runner->SessionSocksPort() != 0; }, 20000);
    };
    engine.stop = [runner] { runner->Stop(); };
    engine.totals = [runner] {
      Totals t;
      runner->GetTrafficStats(t.up, t.down);
      return t;
    };
    engine.get = [runner](const std::string& path) {
      return HttpGetViaSocks(runner->SessionSocksPort(), kHttpAddress, kHttpPort, path, 20000);
    };
    return engine;
  }

  // Waits until two polls in a row (a poll a second) read the same totals.
  static Totals Settled(const Engine& engine) {
    Totals last = engine.totals();
    int same = 0;
    WaitUntil(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1100));
          const Totals now = engine.totals();
          same = now.up == last.up && now.down == last.down ? same + 1 : 0;
          last = now;
          return same >= 2;
        },
        30000);
    return last;
  }

  // A 1,000,000-byte download moves the download total by 1.0 to 1.05 MB, and the totals never
  // go backwards on the way.
  static void ExpectDownloadCountedOnce(const Engine& engine) {
    const Totals before = Settled(engine);
    const HttpResult big = engine.get("/bytes/" + std::to_string(kDownload));
    ASSERT_TRUE(big.ok) << big.error;
    ASSERT_EQ(static_cast<std::int64_t>(big.body.size()), kDownload);
    Totals seen = before;
    bool monotonic = true;
    WaitUntil(
        [&] {
          const Totals now = engine.totals();
          monotonic = monotonic && now.up >= seen.up && now.down >= seen.down;
          seen = now;
          return now.down - before.down >= kDownload;
        },
        20000);
    const Totals after = Settled(engine);
    EXPECT_TRUE(monotonic);
    EXPECT_GE(after.down - before.down, kDownload);
    EXPECT_LE(after.down - before.down, kDownload + kDownload / 20);
    EXPECT_GT(after.up, before.up);               // the request went up
    EXPECT_LT(after.up - before.up, kIdleLimit);  // and it was small
  }

  testing::StandinWorld standins_;
  int socks_ = 0;
  const fs::path commandRuns_ = standins_.root() / "statsquery-runs.log";
  const fs::path apiCalls_ = standins_.root() / "api-calls.log";
  testing::ScopedEnv commandLog_{"CORVANE_XRAY_STATSQUERY_LOG", commandRuns_.string()};
  testing::ScopedEnv callLog_{"CORVANE_XRAY_API_CALL_LOG", apiCalls_.string()};
};

struct Road {
  const char* what;
  bool tunnel;
  bool ownApi;  // the configuration's own "api" member (no "listen") and API inbound
};

const Road kRoads[] = {
    {"proxy mode, the product's API", false, false},
    {"proxy mode, its own API inbound", false, true},
    {"tunnel mode, the product's API", true, false},
    {"tunnel mode, its own API inbound", true, true},
};

TEST_F(StatsWorld, ADownloadCountsOnceInEachModeAndEverySessionStartsAtZero) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.what);
    const Engine engine = road.tunnel ? Tunnel() : Proxy();
    // An API port other than either default: only reading it from the text finds it.
    const int api = testing::FreeLoopbackPort();
    const std::string config = road.ownApi ? VlessConfig(socks_, api) : PlainConfig(socks_);
    ASSERT_TRUE(engine.start(config));
    ExpectDownloadCountedOnce(engine);
    const Totals first = engine.totals();
    engine.stop();

    // The next session begins at 0, not at the last one's totals, and only its own bytes show.
    ASSERT_TRUE(engine.start(config));
    const Totals fresh = Settled(engine);
    EXPECT_LT(fresh.down, kIdleLimit) << "the last session ended at " << first.down;
    EXPECT_LT(fresh.up, kIdleLimit);
    ExpectDownloadCountedOnce(engine);
    engine.stop();
  }
}

// An idle session through ten polls: the poller's own queries move nothing, also where the
// product switched the inbound counters on (the statistics inbound counts every query).
TEST_F(StatsWorld, AnIdleSessionStaysPut) {
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel mode" : "proxy mode");
    const Engine engine = tunnel ? Tunnel() : Proxy();
    ASSERT_TRUE(engine.start(PlainConfig(socks_)));
    const HttpResult page = engine.get("/");
    ASSERT_TRUE(page.ok) << page.error;
    const Totals before = Settled(engine);
    EXPECT_GT(before.down, 0);  // the counters work at all
    const std::size_t calls = ApiCalls();
    // One call more: a poll stores its answer before the next call goes out.
    ASSERT_TRUE(WaitUntil([&] { return ApiCalls() >= calls + kIdlePolls + 1; }, (kIdlePolls + 1) * 4000));
    const Totals after = engine.totals();
    EXPECT_LT(after.down - before.down, kIdleLimit);
    EXPECT_LT(after.up - before.up, kIdleLimit);
    EXPECT_GE(after.down, before.down);
    engine.stop();
  }
}

}  // namespace
}  // namespace corvane
