// The probes and the report over a scripted stack: failures the real stack will not produce
// on demand (unreadable tables, a failing best-route query, no ipconfig).
#include <gtest/gtest.h>

#include <functional>

#include "core/net/connect_diagnostics.h"
#include "core/net/physical_route_probes.h"
#include "core/net/route_probes.h"

namespace corvane::net {
namespace {

constexpr std::uint32_t kPhys = 0xC0A80101;  // 192.168.1.1

// Each override returns the field of the same name, so a test scripts the stack by setting fields.
// The mutable members record the calls made through the const interface.
class ScriptedEnv : public NetProbeEnv {
 public:
  // Requests for the IPv4 set get ipv4; every other set gets all. This lets an adapter appear in
  // one list and not the other.
  std::optional<std::vector<AdapterRow>> Adapters(AdapterSet set) const override {
    return set == AdapterSet::kIpv4 ? ipv4 : all;
  }
  RouteTable Ipv4Routes() const override { return table; }
  std::optional<std::vector<Ipv6RouteRow>> Ipv6Routes() const override { return ipv6; }
  BestRoute BestRouteTo(std::uint32_t destination) const override {
    // The destination is recorded so a test can check which address the best-route probe asked
    // about.
    lastDestination = destination;
    return best;
  }
  std::optional<std::string> RunIpconfig() const override {
    // The run count lets tests show when the ipconfig fallback was not used.
    ++ipconfigRuns;
    return ipconfig;
  }
  void Log(const std::string& line) const override { lines.push_back(line); }

  std::optional<std::vector<AdapterRow>> ipv4, all;
  RouteTable table;
  std::optional<std::vector<Ipv6RouteRow>> ipv6;
  BestRoute best;
  std::optional<std::string> ipconfig;
  mutable std::vector<std::string> lines;
  mutable int ipconfigRuns = 0;
  mutable std::uint32_t lastDestination = 0;
};

// A machine with the tunnel up and winning, two physical default routes.
ScriptedEnv TunnelUp() {
  // Route rows read as destination, mask, next hop, interface index and metric, judging by the
  // logged "via … if=… metric=…" lines.
  ScriptedEnv env;
  env.ipv4 = std::vector<AdapterRow>{{"Ethernet", 2, {0xC0A8010A}}, {"Corvane", 7, {kTunnelAddress}}};
  env.all = env.ipv4;
  env.table.status = TableRead::kOk;
  // The tunnel's default route has the lowest metric (5), so it wins. The physical default with
  // metric 10 gives 192.168.2.1. The last row is a /24 network, so the default route count is 3.
  env.table.rows = {{0, 0, kPhys, 2, 25}, {0, 0, 0xC0A80201, 3, 10}, {0, 0, kTunnelGateway, 7, 5},
                    {0x0A005500, 0xFFFFFF00, kTunnelAddress, 7, 5}};
  // This single IPv6 row is not counted as a default route: the report says
  // ipv6_default_present=no.
  env.ipv6 = std::vector<Ipv6RouteRow>{{kFamilyIpv6, 64}};
  // The best route goes to the tunnel gateway on interface 7, the index of the adapter named
  // Corvane.
  env.best = BestRoute{true, 0, {0, 0, kTunnelGateway, 7, 5}};
  return env;
}

TEST(ConnectDiagnostics, FullBlockInOrder) {
  ScriptedEnv env = TunnelUp();
  // The two strings are echoed unchanged as physical_gateway and server_bypass_ip.
  WriteConnectDiagnostics(env, "192.168.2.1", "203.0.113.7");
  EXPECT_EQ(env.lines, (std::vector<std::string>{
                           "=== connect diagnostics begin ===",
                           "diag: adapter_listed=yes",
                           "diag: adapter_ip_10.0.85.2=yes",
                           "diag: default_listed_Corvane=yes",
                           "diag: default_metric_wins=yes",
                           "diag: best_route 1.0.0.1 via 10.0.85.1 if=7 metric=5",
                           "diag: best_route_via_Corvane=yes",
                           "diag: ipv6_default_present=no",
                           "diag: physical_gateway=192.168.2.1",
                           "diag: server_bypass_ip=203.0.113.7",
                           "diag: IPv4 default via 192.168.1.1 if=2 metric=25",
                           "diag: IPv4 default via 192.168.2.1 if=3 metric=10",
                           "diag: IPv4 default via 10.0.85.1 if=7 metric=5",
                           "diag: IPv4 default route count=3",
                           "=== connect diagnostics end ===",
                       }));
  // The probe destination is the address shown in the best_route line as 1.0.0.1.
  EXPECT_EQ(env.lastDestination, kProbeDestination);
}

// Nothing readable at all: every probe says no, the failure lines stand in, the markers stay.
TEST(ConnectDiagnostics, EverythingFailingStillGivesAFramedBlock) {
  ScriptedEnv env;  // no adapter lists, table size query fails, no IPv6 table
  // The error code is printed in the GetBestRoute failure line as err=1232.
  env.best.error = 1232;
  // An empty gateway is shown as "(empty)", and an empty server address drops the server_bypass_ip
  // line entirely.
  WriteConnectDiagnostics(env, "", "");
  EXPECT_EQ(env.lines, (std::vector<std::string>{
                           "=== connect diagnostics begin ===",
                           "diag: adapter_listed=no",
                           "diag: adapter_ip_10.0.85.2=no",
                           "diag: default_listed_Corvane=no",
                           "diag: default_metric_wins=no",
                           "diag: GetBestRoute(1.0.0.1) failed err=1232 (ignored if table metric wins)",
                           "diag: best_route_via_Corvane=no",
                           "diag: ipv6_default_present=no",
                           "diag: physical_gateway=(empty)",
                           "diag: GetIpForwardTable size failed",
                           "=== connect diagnostics end ===",
                       }));
}

TEST(LogDefaultRoutes, ReadFailureAndEmptyTable) {
  ScriptedEnv env;
  // A read failure logs one line and no count.
  env.table.status = TableRead::kReadFailed;
  LogDefaultRoutes(env);
  env.table.status = TableRead::kOk;
  // The only row is a /8 network, not a default route, so the count is 0.
  env.table.rows = {{0x0A000000, 0xFF000000, kPhys, 2, 1}};
  LogDefaultRoutes(env);
  EXPECT_EQ(env.lines, (std::vector<std::string>{"diag: GetIpForwardTable failed",
                                                 "diag: IPv4 default route count=0"}));
}

TEST(Probes, UnreadableStackGivesNegativeAnswers) {
  ScriptedEnv env;
  env.table.status = TableRead::kReadFailed;
  EXPECT_EQ(FindTunnelAdapterIndex(env), 0u);
  EXPECT_FALSE(TunnelAdapterPresent(env));
  EXPECT_FALSE(TunnelAdapterHasAddress(env));
  EXPECT_FALSE(TunnelDefaultRoutePresent(env));
  EXPECT_FALSE(TunnelDefaultRouteWins(env));
  EXPECT_FALSE(IPv6DefaultRoutePresent(env));
  // Every probe answers false or 0 without writing any log line.
  EXPECT_TRUE(env.lines.empty());  // only the best-route probe logs
}

TEST(Probes, IpconfigFallbackOnlyWhenTheTableGivesNoGateway) {
  ScriptedEnv env = TunnelUp();
  env.ipconfig = "   Default Gateway . . . . . . . . . : 10.9.9.9\r\n";
  // While the table holds a physical default route, ipconfig is never started.
  EXPECT_EQ(GetPhysicalGateway(env), "192.168.2.1");
  EXPECT_EQ(env.ipconfigRuns, 0);

  env.table.rows = {{0, 0, kTunnelGateway, 7, 5}};  // only the tunnel's default route
  // When the only default route is the tunnel's, the gateway is parsed from the ipconfig text and
  // the fallback is logged.
  EXPECT_EQ(GetPhysicalGateway(env), "10.9.9.9");
  EXPECT_EQ(env.lines, (std::vector<std::string>{"diag: gateway from ipconfig fallback=10.9.9.9"}));

  // A failed size query also falls back to ipconfig.
  env.table.status = TableRead::kSizeFailed;
  env.lines.clear();
  env.ipconfig = "Windows IP Configuration\r\n   Default Gateway . . . . . . . . . :\r\n";
  // An ipconfig output with no address, and ipconfig failing to start, both give "" with nothing
  // logged.
  EXPECT_EQ(GetPhysicalGateway(env), "");
  env.ipconfig.reset();  // ipconfig cannot be started
  EXPECT_EQ(GetPhysicalGateway(env), "");
  EXPECT_TRUE(env.lines.empty());
}

TEST(Probes, BestRouteDecidesByIndexOrNextHop) {
  ScriptedEnv env = TunnelUp();
  // A next hop that is not the gateway still counts as the tunnel, because the interface index
  // matches the adapter.
  env.best.row = {0, 0, 0x0A005509, 7, 1};  // other hop on the tunnel interface
  EXPECT_TRUE(BestRouteUsesTunnel(env));
  env.best.row = {0, 0, kPhys, 2, 1};
  EXPECT_FALSE(BestRouteUsesTunnel(env));
  // The adapter name must match in letter case: "corvane" gives no index, so a match by interface
  // index fails.
  env.ipv4 = std::vector<AdapterRow>{{"corvane", 7, {kTunnelAddress}}};  // other letter case
  env.best.row = {0, 0, 0x0A005509, 7, 1};
  EXPECT_FALSE(BestRouteUsesTunnel(env));
  env.best.row = {0, 0, kTunnelGateway, 9, 1};
  // Even so, the tunnel gateway as next hop counts on any interface. Each call also logs the
  // best_route line it found.
  EXPECT_TRUE(BestRouteUsesTunnel(env));
  EXPECT_EQ(env.lines.back(), "diag: best_route 1.0.0.1 via 10.0.85.1 if=9 metric=1");
}

TEST(Probes, AdapterWithoutIpv4IsOnlyListed) {
  ScriptedEnv env;
  // The adapter is in the all list but has no IPv4 entry, so it is present yet has no IPv4 index
  // and no address.
  env.all = std::vector<AdapterRow>{{"Corvane", 7, {}}};
  env.ipv4 = std::vector<AdapterRow>{};
  EXPECT_TRUE(TunnelAdapterPresent(env));
  EXPECT_EQ(FindTunnelAdapterIndex(env), 0u);
  EXPECT_FALSE(TunnelAdapterHasAddress(env));
}

// What a connected session's watcher reads: the table only, never ipconfig, never the tunnel.
TEST(PhysicalRouteProbes, GatewayFromTheTableAlone) {
  // An unreadable table gives nullopt. A table with only tunnel routes gives an empty string.
  const struct {
    const char* name;
    std::function<void(ScriptedEnv&)> change;
    std::optional<std::string> gateway;
  } cases[] = {
      {"lowest-metric physical route", [](ScriptedEnv&) {}, std::string("192.168.2.1")},
      {"only the tunnel's default route",
       [](ScriptedEnv& e) { e.table.rows = {{0, 0, kTunnelGateway, 7, 5}, {0x0A005500, 0xFFFFFF00, kTunnelAddress, 7, 5}}; },
       std::string()},
      {"unreadable table", [](ScriptedEnv& e) { e.table.status = TableRead::kReadFailed; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEnv env = TunnelUp();
    // The ipconfig text names the tunnel gateway; the run count stays at 0, which shows ipconfig
    // is never consulted.
    env.ipconfig = "   Default Gateway . . . . . . . . . : 10.0.85.1\n";
    c.change(env);
    EXPECT_EQ(PhysicalGatewayFromTable(env), c.gateway);
    EXPECT_EQ(env.ipconfigRuns, 0);
  }
}

TEST(PhysicalRouteProbes, HostRouteViaNeedsDestinationHostMaskAndNextHop) {
  ScriptedEnv env = TunnelUp();
  // All three must hold: destination equal, mask all ones, and next hop equal to the given
  // gateway.
  env.table.rows.push_back({0xC6336410, 0xFFFFFFFF, kPhys, 2, 1});  // 198.51.100.16/32 via 192.168.1.1
  env.table.rows.push_back({0xC6336411, 0xFFFFFF00, kPhys, 2, 1});  // a network, not a host route
  EXPECT_TRUE(HostRouteVia(env, "198.51.100.16", "192.168.1.1"));
  EXPECT_FALSE(HostRouteVia(env, "198.51.100.16", "192.168.2.1"));  // another gateway
  EXPECT_FALSE(HostRouteVia(env, "198.51.100.17", "192.168.1.1"));
  // The trailing space makes the text fail to parse as an address, so the answer is false.
  EXPECT_FALSE(HostRouteVia(env, "198.51.100.16 ", "192.168.1.1"));  // not an address
  env.table.status = TableRead::kReadFailed;
  EXPECT_FALSE(HostRouteVia(env, "198.51.100.16", "192.168.1.1"));
}

}  // namespace
}  // namespace corvane::net
