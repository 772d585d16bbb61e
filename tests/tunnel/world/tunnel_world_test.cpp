// The tunnel engine end to end, inside the world (tests/world): a configuration becomes a
// tunnel that carries a page, and every way out leaves the machine as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/net/net_probe_env.h"
#include "core/net/net_rows.h"
#include "core/net/route_probes.h"
#include "core/process/hidden_command.h"
#include "core/tunnel/session_env.h"
#include "core/tunnel/vpn_service.h"
#include "tests/standins/standin_os.h"
#include "tests/standins/standin_world.h"
#include "tests/tunnel/session_fixture.h"
#include "tests/world/world.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::world;

constexpr int kApiPort = 10086;  // where the engine's poller asks
// The waits of a connect whose thing can be seen.
const char* const kConditionWaits[] = {"xray-settle", "enable-settle", "address-settle", "route-settle"};
const SnapshotExcept kSubnetRoutes{{"192.168.0.0/16"}};

bool LinkPresent(const std::string& name) {
  const auto snap = TakeSnapshot();
  const auto& links = snap.sections.at("links");
  return std::any_of(links.begin(), links.end(), [&](const std::string& l) { return l.rfind(name + " ", 0) == 0; });
}

bool HasRoute(const Snapshot& snap, const std::string& prefix) {
  const auto& routes = snap.sections.at("routes");
  return std::any_of(routes.begin(), routes.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
}

class TunnelWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InWorld()) GTEST_SKIP() << "needs the end-to-end world (tests/world/run_in_world.sh)";
    for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins_->bin() / asset, "");
    // The world's table query from a Windows program fails now and then under a loaded Wine.
    WaitUntil([&] { return (before_ = TakeSnapshot()).sections.count("errors") == 0; }, 20000);
    ASSERT_EQ(before_.sections.count("errors"), 0u) << before_.sections["errors"].front();
    socks_ = testing::FreeLoopbackPort();
  }
  void TearDown() override {
    service_.reset();
    RunHiddenCommand("route DELETE 192.168.0.0", 15000, false);
  }

  void MakeService(const std::function<void(tunnel::SessionEnv&)>& adjust = {}) {
    tunnel::SessionEnv env = tunnel::SystemSessionEnv();
    env.findXray = [this] { return std::optional<fs::path>(standins_->xray()); };
    env.findTun2Socks = [this] { return std::optional<fs::path>(standins_->tun2socks()); };
    auto err = env.err;
    env.err = [this, err](const std::string& line) {
      events_.Add("err:" + line);
      err(line);
    };
    auto log = env.log;
    env.log = [this, log](const std::string& line) {
      events_.Add("log:" + line);
      log(line);
    };
    if (adjust) adjust(env);
    service_ = std::make_unique<VpnService>(env);
    service_->SetSessionEndCallback([this] { ++callbacks_; });
  }

  // The world's configuration, its inbounds written the way users do ("port" first).
  std::string Config(const std::string& server = kServerAddress) {
    return VlessConfig(socks_, kApiPort, {"192.168.0.0/16"}, server);
  }

  bool Ready() { return WaitUntil([&] { return service_->IsTunnelReady(); }, 40000); }

  // After a session ended: the machine as before, apart from the subnet route a session keeps.
  void ExpectRestored(const SnapshotExcept& except = kSubnetRoutes) {
    std::string diff;
    EXPECT_TRUE(WaitUntil([&] { return (diff = SnapshotDiff(before_, TakeSnapshot(), except)).empty(); }, 10000))
        << diff;
  }

  std::unique_ptr<testing::StandinWorld> standins_ = std::make_unique<testing::StandinWorld>();
  Snapshot before_;
  int socks_ = 0;
  testing::Events events_;
  std::atomic<int> callbacks_{0};
  std::unique_ptr<VpnService> service_;
};

TEST_F(TunnelWorld, APageLoadsThroughTheTunnelAndStopRestoresTheMachine) {
  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());

  const Snapshot up = TakeSnapshot();
  EXPECT_TRUE(HasRoute(up, "default via 10.0.85.1 dev Corvane metric 1"));
  EXPECT_TRUE(HasRoute(up, "default via 192.0.2.1 dev eth0 metric 5"));
  for (const char* host : {kServerAddress, "8.8.8.8", "1.1.1.1", kPanelAddress, "192.168.0.0/16"})
    EXPECT_TRUE(HasRoute(up, std::string(host) + " via 192.0.2.1 dev eth0 metric 1")) << host;
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  EXPECT_EQ(testing::SplitLines(testing::ReadFileBytes(DnsFile())), std::vector<std::string>{"Corvane 8.8.8.8 1.1.1.1"});

  std::int64_t up0 = 0, down0 = 0;
  service_->GetTrafficStats(up0, down0);
  const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(page.body, kHttpBody);
  ASSERT_FALSE(RelayLines().empty());
  EXPECT_EQ(RelayLines().back(), std::string("relay ") + kClientAddress + " " + kHttpAddress + ":80 ok");
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kServerAddress + " GET /");
  const HttpResult big = HttpGet(kHttpAddress, kHttpPort, "/bytes/200000");
  ASSERT_TRUE(big.ok) << big.error;
  std::int64_t up1 = 0, down1 = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        service_->GetTrafficStats(up1, down1);
        return down1 - down0 >= 200000 && up1 > up0;
      },
      10000))
      << up1 << " " << down1;

  service_->Stop();
  EXPECT_FALSE(service_->IsTunnelReady());
  EXPECT_EQ(callbacks_.load(), 1);
  ExpectRestored();
  const Snapshot after = TakeSnapshot();
  EXPECT_TRUE(HasRoute(after, "192.168.0.0/16 via 192.0.2.1"));  // kept, as a session leaves it
  EXPECT_TRUE(after.sections.at("temp").empty());
}

// Bypass subnets mean what the user wrote: an address anywhere inside a /12 (or a /10) leaves
// through the physical gateway during a session, one just outside goes into the tunnel.
TEST_F(TunnelWorld, AnAddressInsideAWideBypassSubnetGoesThroughThePhysicalGateway) {
  MakeService();
  ASSERT_EQ(service_->Start(VlessConfig(socks_, kApiPort, {"172.16.0.0/12", "100.64.0.0/10"})), "");
  ASSERT_TRUE(Ready());
  const Snapshot up = TakeSnapshot();
  EXPECT_TRUE(HasRoute(up, "172.16.0.0/12 via 192.0.2.1 dev eth0 metric 1"));
  EXPECT_TRUE(HasRoute(up, "100.64.0.0/10 via 192.0.2.1 dev eth0 metric 1"));
  const struct {
    const char* address;
    std::uint32_t bits;
    std::uint32_t nextHop;
  } cases[] = {
      {"172.16.0.1", 0xAC100001u, 0xC0000201u},     // the network's first address
      {"172.20.30.40", 0xAC141E28u, 0xC0000201u},   // well inside: a host route would miss it
      {"172.31.255.254", 0xAC1FFFFEu, 0xC0000201u},
      {"100.127.0.9", 0x647F0009u, 0xC0000201u},
      {"172.32.0.1", 0xAC200001u, net::kTunnelGateway},  // just outside: through the tunnel
  };
  for (const auto& c : cases) {
    // Wine's best route ignores metrics between the two default routes (it answers the last
    // one); only the addresses inside a bypass subnet are asked of it.
    if (c.nextHop == net::kTunnelGateway && testing::RunningUnderWine()) continue;
    const net::BestRoute best = net::SystemNetProbe().BestRouteTo(c.bits);
    ASSERT_TRUE(best.ok) << c.address;
    EXPECT_EQ(best.row.nextHop, c.nextHop) << c.address;
  }
  service_->Stop();
  ExpectRestored(SnapshotExcept{{"172.16.0.0/12", "100.64.0.0/10"}});
  RunHiddenCommand("route DELETE 172.16.0.0 MASK 255.240.0.0", 15000, false);
  RunHiddenCommand("route DELETE 100.64.0.0 MASK 255.192.0.0", 15000, false);
}

TEST_F(TunnelWorld, ServerByNameResolvesThroughTheSystemResolver) {
  MakeService();
  ASSERT_EQ(service_->Start(Config(kServerName)), "");
  ASSERT_TRUE(Ready());
  EXPECT_TRUE(events_.Has(std::string("err:VPN Service: Resolved server to IP: ") + kServerAddress));
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
  EXPECT_TRUE(page.ok) << page.error;
  service_->Stop();
  ExpectRestored();
}

TEST_F(TunnelWorld, KilledXrayEndsTheSessionAndRestoresTheMachine) {
  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  for (const auto& p : standin::ListProcesses())
    if (p.imageName == "xray.exe") standin::KillProcess(p.pid);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("log:Xray process exited unexpectedly"); }, 5000));
  const auto noticed = std::chrono::steady_clock::now() - killed;
  EXPECT_TRUE(events_.Has("err:Xray process exited unexpectedly"));
  EXPECT_LT(noticed, std::chrono::seconds(3));  // one monitor slice, with room for a loaded machine
  ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 30000));
  EXPECT_FALSE(service_->IsTunnelReady());
  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 1);
  ExpectRestored();
}

TEST_F(TunnelWorld, Tun2SocksKilledDuringTheAdapterWait) {
  MakeService([](tunnel::SessionEnv& env) {
    env.onWait = [](const char* wait) {
      if (std::string(wait) != "adapter") return;
      for (const auto& p : standin::ListProcesses())
        if (p.imageName == "tun2socks.exe") standin::KillProcess(p.pid);
      WaitUntil(
          [] {
            const auto all = standin::ListProcesses();
            return std::none_of(all.begin(), all.end(), [](const standin::ProcessEntry& p) { return p.imageName == "tun2socks.exe"; });
          },
          10000);
    };
  });
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 40000));
  const std::size_t died = events_.IndexOf("err:VPN Service: Tun2Socks exited before Corvane adapter appeared");
  ASSERT_NE(died, std::string::npos);
  const std::size_t late = events_.IndexOf("err:VPN Service: Corvane adapter did not appear in time", died);
  ASSERT_NE(late, std::string::npos);
  EXPECT_NE(events_.IndexOf("log:Corvane adapter did not appear within 20s", late), std::string::npos);
  service_->Stop();
  ExpectRestored();
  EXPECT_FALSE(standins_->Calls().empty());
  for (const auto& call : standins_->Calls()) EXPECT_EQ(call.find("add route"), std::string::npos) << call;
}

// A connect waits for what each wait is about, not for the wait's whole time: the waits whose
// thing can be seen end by it, the DNS wait (nothing to see) runs its time, the steps keep
// their order, and the time spent waiting stays well below the fixed waits' sum.
TEST_F(TunnelWorld, ConnectDoesNotWaitOutWhatIsAlreadyThere) {
  using Clock = std::chrono::steady_clock;
  std::mutex lock;
  std::map<std::string, std::string> ends;
  std::map<std::string, Clock::time_point> began;
  Clock::duration waited{};
  MakeService([&](tunnel::SessionEnv& env) {
    env.onWait = [&](const char* wait) {
      std::lock_guard<std::mutex> hold(lock);
      began[wait] = Clock::now();
    };
    env.onWaitEnded = [&](const char* wait, os::WaitEnd how) {
      std::lock_guard<std::mutex> hold(lock);
      ends[wait] = how == os::WaitEnd::kReady ? "ready" : how == os::WaitEnd::kStopped ? "stopped" : "timeout";
      if (std::string(wait) != "dns-settle") waited += Clock::now() - began[wait];
    };
  });
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
  EXPECT_TRUE(page.ok) << page.error;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const char* wait : kConditionWaits) EXPECT_EQ(ends[wait], "ready") << wait;
    EXPECT_EQ(ends["dns-settle"], "timeout");
    EXPECT_EQ(ends.count("address-retry") + ends.count("route-retry"), 0u);
    // 1000 + 400 + 300 + 400 ms if each wait ran its time. Under Wine one probe of the stack
    // or one process start can outlast a wait on a loaded machine; the ends above show it there.
    if (!testing::RunningUnderWine()) {
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 2100 * 6 / 10);
    }
  }
  const char* const steps[] = {
      "err:VPN Service: Xray started successfully",
      "err:VPN Service: Xray SOCKS port detected as " ,
      "err:VPN Service: Waiting for Corvane adapter...",
      "err:VPN Service: Configuring TUN interface...",
      "err:VPN Service: Executing: netsh interface ip set address",
      "err:VPN Service: Resolved server to IP: ",
      "err:VPN Service: Adding default route: ",
      "log:Corvane tunnel ready (default route verified)",
      "err:VPN Service: Configuring DNS servers for TUN interface...",
      "err:VPN Service: TUN interface configured and default route added",
  };
  const auto all = events_.All();
  std::size_t at = 0;
  for (const char* step : steps) {
    while (at < all.size() && all[at].rfind(step, 0) != 0) ++at;
    ASSERT_LT(at, all.size()) << "missing or out of order: " << step;
  }
  service_->Stop();
  ExpectRestored();
}

// A stop in any wait of the start and routing phases ends the session there, and the machine
// is as before.
TEST_F(TunnelWorld, StopDuringEachWait) {
  for (const char* wait : {"xray-settle", "adapter", "enable-settle", "address-settle", "route-settle", "dns-settle",
                           "monitor"}) {
    SCOPED_TRACE(wait);
    std::atomic<bool> reached{false};
    std::atomic<bool> stopping{false};
    MakeService([&](tunnel::SessionEnv& env) {
      auto kill = env.killStaleProcesses;
      env.killStaleProcesses = [&, kill] {
        if (reached) stopping = true;
        kill();
      };
      env.onWait = [&, wait](const char* now) {
        if (std::string(now) != wait || reached) return;
        // tun2socks killed in the middle of its own start-up leaves its redirect rule behind
        // (a stand-in's limit); the stop comes once the adapter is there.
        if (std::string(now) == "adapter") WaitUntil([] { return LinkPresent("Corvane"); }, 10000);
        reached = true;
        WaitUntil([&] { return stopping.load(); }, 30000);
      };
    });
    const std::size_t from = standins_->Calls().size();
    callbacks_ = 0;
    ASSERT_EQ(service_->Start(Config()), "");
    ASSERT_TRUE(WaitUntil([&] { return reached.load(); }, 40000));
    const std::size_t stopAt = standins_->Calls().size();
    service_->Stop();
    EXPECT_EQ(callbacks_.load(), 1);
    EXPECT_FALSE(service_->IsTunnelReady());
    const auto calls = standins_->Calls();
    for (std::size_t i = stopAt; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].find(" ADD "), std::string::npos) << calls[i];
      EXPECT_EQ(calls[i].find("add route"), std::string::npos) << calls[i];
      EXPECT_EQ(calls[i].find("set dns"), std::string::npos) << calls[i];
    }
    EXPECT_GT(calls.size(), from);
    ExpectRestored();
    RunHiddenCommand("route DELETE 192.168.0.0", 15000, false);
    service_.reset();
  }
}

TEST_F(TunnelWorld, GateFailuresNeverTouchTheDefaultRoute) {
  struct Case {
    const char* name;
    std::string server;
    std::function<void(tunnel::SessionEnv&)> adjust;
    std::string line;
  };
  const Case cases[] = {
      {"unresolvable server", "nowhere.corvane.test", {}, "log:ERROR: could not resolve VPN server address: nowhere.corvane.test"},
      {"no gateway", kServerAddress,
       [](tunnel::SessionEnv& env) {
         // The physical default route goes away while the adapter is configured.
         env.onWait = [](const char* wait) {
           if (std::string(wait) == "address-settle") RunHiddenCommand("route DELETE 0.0.0.0 MASK 0.0.0.0", 15000, true);
         };
       },
       "log:ERROR: could not detect physical gateway (bypass routes skipped)"},
      {"address never sticks", kServerAddress,
       [](tunnel::SessionEnv& env) {
         // Something else keeps changing the adapter's address.
         env.onWait = [](const char* wait) {
           const std::string w = wait;
           if (w == "address-settle" || w == "address-retry")
             RunHiddenCommand("netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.9 mask=255.255.255.0",
                              15000, true);
         };
       },
       "log:ERROR: Corvane adapter missing 10.0.85.2 after set address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callbacks_ = 0;
    MakeService(c.adjust);
    const std::size_t from = standins_->Calls().size();
    const std::size_t logFrom = testing::TunnelLogLines().size();
    ASSERT_EQ(service_->Start(Config(c.server)), "");
    ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 40000));
    EXPECT_TRUE(events_.Has(c.line));
    EXPECT_TRUE(testing::TunnelLogHasLine("=== connect diagnostics begin ===", logFrom));
    EXPECT_TRUE(testing::TunnelLogHasLine("=== connect diagnostics end ===", logFrom));
    const auto calls = standins_->Calls();
    for (std::size_t i = from; i < calls.size(); ++i) EXPECT_EQ(calls[i].find("add route"), std::string::npos) << calls[i];
    service_->Stop();
    if (std::string(c.name) == "no gateway") RunHiddenCommand("route ADD 0.0.0.0 MASK 0.0.0.0 192.0.2.1 METRIC 5", 15000, true);
    ExpectRestored();
    service_.reset();
  }
}

TEST_F(TunnelWorld, StartRightAfterAnUnexpectedEnd) {
  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  const auto first = TakeSnapshot().sections.at("temp");
  ASSERT_EQ(first.size(), 1u);
  for (const auto& p : standin::ListProcesses())
    if (p.imageName == "xray.exe") standin::KillProcess(p.pid);
  ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 30000));
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  const auto second = TakeSnapshot().sections.at("temp");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  ASSERT_TRUE(WaitUntil([&] { return events_.With("err:VPN Service: TUN interface configured and default route added").size() == 2; }, 10000));
  const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
  EXPECT_TRUE(page.ok) << page.error;
  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 2);
  ExpectRestored();
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace corvane::world;

std::string LinkCommand(const std::string& name, bool up) {
  return "netsh interface set interface name=\"" + name + "\" admin=" + (up ? "ENABLED" : "DISABLED");
}

bool AnyRouteVia(const Snapshot& snap, const std::string& gateway) {
  const auto& routes = snap.sections.at("routes");
  return std::any_of(routes.begin(), routes.end(),
                     [&](const std::string& r) { return r.find(" via " + gateway + " ") != std::string::npos; });
}

// The link goes down after the gateway was read and before its routes are made: the server's
// route cannot be added, so the connect ends before the default route moves into the tunnel.
TEST_F(TunnelWorld, LinkDownBetweenTheGatewayProbeAndTheRoutesAbortsCleanly) {
  std::atomic<bool> dropped{false};
  MakeService([&](tunnel::SessionEnv& env) {
    auto run = env.runCommand;
    env.runCommand = [run, &dropped](const std::string& command, std::uint32_t ms, bool logFailure) {
      if (command == std::string("route DELETE ") + kServerAddress && !dropped.exchange(true))
        run(LinkCommand(kClientInterface, false), 15000, true);
      return run(command, ms, logFailure);
    };
  });
  const std::size_t from = standins_->Calls().size();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 40000));
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(events_.Has(std::string("log:ERROR: server bypass route via ") + kPhysicalGateway +
                          " did not take effect (physical network gone?) \xE2\x80\x94 aborting connect"));
  EXPECT_FALSE(service_->IsTunnelReady());
  const auto calls = standins_->Calls();
  for (std::size_t i = from; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].find("add route"), std::string::npos) << calls[i];
    EXPECT_EQ(calls[i].find("set dns"), std::string::npos) << calls[i];
  }
  service_->Stop();
  RunHiddenCommand(LinkCommand(kClientInterface, true), 15000, true);
  RunHiddenCommand("route ADD 0.0.0.0 MASK 0.0.0.0 192.0.2.1 METRIC 5", 15000, true);
  ExpectRestored();
}

// tun2socks still runs, its adapter is gone (a driver reset, a card pulled): the session ends
// with the teardown instead of leaving routes to a device that is not there.
TEST_F(TunnelWorld, AdapterThatVanishesWhileConnectedEndsTheSession) {
  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  ASSERT_TRUE(DeleteLink("Corvane"));
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("log:Corvane adapter disappeared while connected"); }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return callbacks_.load() == 1; }, 30000));
  EXPECT_FALSE(events_.Has("log:Tun2Socks process exited unexpectedly"));
  EXPECT_FALSE(service_->IsTunnelReady());
  const auto running = standin::ListProcesses();
  EXPECT_TRUE(std::none_of(running.begin(), running.end(),
                           [](const standin::ProcessEntry& p) { return p.imageName == "tun2socks.exe"; }));
  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 1);
  ExpectRestored();
}

// The machine moves to another network while connected, then loses its default route for a
// while: the bypass routes follow the gateway and pages load again through the tunnel.
TEST_F(TunnelWorld, BypassRoutesFollowTheMachineToAnotherNetwork) {
  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }, 10000));
  ASSERT_TRUE(HttpGet(kHttpAddress, kHttpPort).ok);

  // Another network comes up and the first one goes (its routes with it).
  RunHiddenCommand(LinkCommand(kSecondInterface, true), 15000, true);
  RunHiddenCommand(std::string("route ADD 0.0.0.0 MASK 0.0.0.0 ") + kSecondGateway + " METRIC 5", 15000, true);
  RunHiddenCommand(LinkCommand(kClientInterface, false), 15000, true);
  const auto switched = std::chrono::steady_clock::now();
  const std::string throughRelay = std::string("relay ") + kSecondAddress + " " + kHttpAddress + ":80 ok";
  auto pageThroughRelay = [&] {
    const HttpResult page = HttpGet(kHttpAddress, kHttpPort, "/", 2000);
    const auto relay = RelayLines();
    return page.ok && page.body == kHttpBody && !relay.empty() && relay.back() == throughRelay;
  };
  ASSERT_TRUE(WaitUntil(pageThroughRelay, 30000));
  std::cout << "page again " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched).count()
            << " ms after the switch\n";
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kServerAddress + " GET /");
  ASSERT_TRUE(WaitUntil([&] { return events_.Has(std::string("log:Bypass routes now via ") + kSecondGateway); }, 15000));
  const Snapshot moved = TakeSnapshot();
  for (const char* host : {kServerAddress, "8.8.8.8", "1.1.1.1", kPanelAddress})
    EXPECT_TRUE(HasRoute(moved, std::string(host) + " via " + kSecondGateway + " dev eth1 metric 1")) << host;
  EXPECT_FALSE(AnyRouteVia(moved, kPhysicalGateway));
  EXPECT_TRUE(HasRoute(moved, "default via 10.0.85.1 dev Corvane metric 1"));
  EXPECT_TRUE(events_.Has(std::string("log:Physical gateway changed: ") + kPhysicalGateway + " -> " + kSecondGateway +
                          " (moving bypass routes)"));

  // No physical default route for 10 s (the link drops); the session stays and is repaired.
  RunHiddenCommand(LinkCommand(kSecondInterface, false), 15000, true);
  ASSERT_TRUE(WaitUntil([&] { return events_.Has("err:VPN Service: No physical default route; waiting for the network to return"); }, 15000));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(callbacks_.load(), 0);
  EXPECT_TRUE(service_->IsTunnelReady());
  RunHiddenCommand(LinkCommand(kSecondInterface, true), 15000, true);
  RunHiddenCommand(std::string("route ADD 0.0.0.0 MASK 0.0.0.0 ") + kSecondGateway + " METRIC 5", 15000, true);
  const std::size_t relayed = RelayLines().size();
  ASSERT_TRUE(WaitUntil([&] { return pageThroughRelay() && RelayLines().size() > relayed; }, 30000));
  EXPECT_TRUE(events_.Has(std::string("log:Physical gateway back: ") + kSecondGateway + " (re-adding bypass routes)"));

  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 1);
  // Back to the first network as it was.
  RunHiddenCommand(LinkCommand(kClientInterface, true), 15000, true);
  RunHiddenCommand("route ADD 0.0.0.0 MASK 0.0.0.0 192.0.2.1 METRIC 5", 15000, true);
  RunHiddenCommand(LinkCommand(kSecondInterface, false), 15000, true);
  ExpectRestored();
}

// The client on a dual-stack network: IPv6 of its own on eth0 and a default route via the
// gateway, where a web server listens on IPv6 too. Gone again at the end, also on failure.
class ClientIpv6 {
 public:
  ClientIpv6() {
    ok_ = RunHiddenCommand(std::string("netsh interface ipv6 add address \"") + kClientInterface + "\" " + kClientAddress6 + "/64",
                           15000, true) &&
          RunHiddenCommand(std::string("netsh interface ipv6 add route ::/0 \"") + kClientInterface + "\" " +
                               kGatewayAddress6 + " metric=5",
                           15000, true);
  }
  ~ClientIpv6() {
    RunHiddenCommand(std::string("netsh interface ipv6 delete route ::/0 \"") + kClientInterface + "\"", 15000, false);
    RunHiddenCommand(std::string("netsh interface ipv6 delete address \"") + kClientInterface + "\" " + kClientAddress6,
                     15000, false);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A direct IPv6 fetch that reached the server from the client's own address.
bool ReachedDirectly6() {
  const HttpResult page = HttpGet(kHttpAddress6, kHttpPort, "/", 3000);
  const auto lines = HttpLines();
  return page.ok && !lines.empty() && lines.back() == std::string("http ") + kClientAddress6 + " GET /";
}

// The tunnel carries IPv4 only: while it is up, IPv6 must not leave beside it through the
// physical interface; after stop it does again, and the machine is as it was.
TEST_F(TunnelWorld, Ipv6DoesNotLeaveBesideTheTunnel) {
  const ClientIpv6 ipv6;
  if (!ipv6.ok()) GTEST_SKIP() << "no IPv6 in this kernel";
  if (!WaitUntil(ReachedDirectly6, 10000)) GTEST_SKIP() << "the world's IPv6 server does not answer";
  // The guard follows what the system's route table shows; Wine's shows no IPv6 routes.
  if (!WaitUntil([] { return IPv6DefaultRoutePresent(); }, 10000))
    GTEST_SKIP() << "the route table this program sees lists no IPv6 default route";
  Snapshot dualStack;
  ASSERT_TRUE(WaitUntil([&] { return (dualStack = TakeSnapshot()).sections.count("errors") == 0; }, 20000));

  MakeService();
  ASSERT_EQ(service_->Start(Config()), "");
  ASSERT_TRUE(Ready());
  EXPECT_TRUE(events_.Has("log:IPv6 default route present: routing IPv6 into Corvane (::/1, 8000::/1)"));
  EXPECT_FALSE(events_.Has("log:WARNING: IPv6 default route present (possible leak if sites prefer IPv6)"));
  const Snapshot up = TakeSnapshot();
  EXPECT_TRUE(HasRoute(up, "::/1 dev Corvane"));
  EXPECT_TRUE(HasRoute(up, "8000::/1 dev Corvane"));
  const auto& addresses = up.sections.at("addresses");
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "Corvane inet6 fd00:85::2/64"), addresses.end());

  const std::size_t served = HttpLines().size();
  const auto tried = std::chrono::steady_clock::now();
  const HttpResult leak = HttpGet(kHttpAddress6, kHttpPort, "/", 10000);
  const auto failedAfter = std::chrono::steady_clock::now() - tried;
  EXPECT_FALSE(leak.ok);
  // Refused in the tunnel, not left to time out: applications fall back to IPv4 at once.
  EXPECT_LT(failedAfter, std::chrono::seconds(5));
  const auto lines = HttpLines();
  for (std::size_t i = served; i < lines.size(); ++i) EXPECT_NE(lines[i], std::string("http ") + kClientAddress6 + " GET /");
  const HttpResult page = HttpGet(kHttpAddress, kHttpPort);
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kServerAddress + " GET /");

  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 1);
  std::string diff;
  EXPECT_TRUE(WaitUntil([&] { return (diff = SnapshotDiff(dualStack, TakeSnapshot(), kSubnetRoutes)).empty(); }, 10000))
      << diff;
  EXPECT_TRUE(WaitUntil(ReachedDirectly6, 10000));
}

}  // namespace
}  // namespace corvane
