/*
 * Checks the pure adapter and route rules on hand-built rows, with no network stack involved.
 * Adapters are matched by exact friendly name and checked for the tunnel address, for being up,
 * and for the address being usable. Default routes are marked as the tunnel's by interface index
 * or by next hop, compared by metric, and the remaining routes give the physical gateway. Route
 * cases run as a named parameter table through one test, and the last tests pin down the exact
 * report line formats.
 */
#include <gtest/gtest.h>

#include "core/net/route_rules.h"

namespace corvane::net {
namespace {

// Packs a.b.c.d into one 32-bit value with a in the top byte; Ip(192, 168, 1, 1) is 0xC0A80101.
constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
// Destination and mask 0 make the row a default route.
RouteRow Default(std::uint32_t hop, std::uint32_t ifIndex, std::uint32_t metric) {
  return RouteRow{0, 0, hop, ifIndex, metric};
}
const std::uint32_t kPhys = Ip(192, 168, 1, 1);
// The tunnel's next hop; on its own it marks a route as the tunnel's.
const std::uint32_t kTun = kTunnelGateway;

TEST(AdapterRules, NameMatchesExactlyAndFirstWins) {
  const std::vector<AdapterRow> adapters = {
      {"corvane", 3, {kTunnelAddress}},
      {"Corvane ", 4, {kTunnelAddress}},
      {"Corvane", 7, {Ip(10, 0, 85, 3)}},
      {"Corvane", 9, {kTunnelAddress}},
  };
  // The first two rows differ only by case and a trailing space and do not match; index 7 is the
  // first exact match even though its address is not the tunnel address.
  EXPECT_EQ(TunnelIndexIn(adapters), 7u);
  EXPECT_TRUE(TunnelListedIn(adapters));
  // Every "Corvane" is searched for the address, not only the first.
  EXPECT_TRUE(TunnelAddressIn(adapters));
  // Without the row with index 9, no exact-name row carries the tunnel address.
  EXPECT_FALSE(TunnelAddressIn({adapters[0], adapters[1], adapters[2]}));
  // 0 is the "no tunnel adapter" result when no name matches exactly.
  EXPECT_EQ(TunnelIndexIn({adapters[0], adapters[1]}), 0u);
  EXPECT_FALSE(TunnelListedIn({adapters[0], adapters[1]}));
  EXPECT_FALSE(TunnelListedIn({}));
}

// An adapter without IPv4 appears only in the full list; the probes read the lists separately.
TEST(AdapterRules, AdapterWithoutIpv4IsListedButHasNoIndex) {
  const std::vector<AdapterRow> all = {{"Ethernet", 2, {kPhys}}, {"Corvane", 5, {}}};
  const std::vector<AdapterRow> ipv4 = {{"Ethernet", 2, {kPhys}}};
  EXPECT_TRUE(TunnelListedIn(all));
  EXPECT_EQ(TunnelIndexIn(ipv4), 0u);
  EXPECT_FALSE(TunnelAddressIn(ipv4));
}

// The readiness checks of a session's waits: the adapter up, its address listed and in use.
TEST(AdapterRules, UpAndUsableAddress) {
  // Builds a row with ifIndex fixed at 5; a tentative address also appears in the address list.
  auto row = [](const char* name, bool up, std::vector<std::uint32_t> addresses, std::vector<std::uint32_t> tentative) {
    AdapterRow r;
    r.friendlyName = name;
    r.ifIndex = 5;
    r.ipv4Addresses = std::move(addresses);
    r.up = up;
    r.ipv4Tentative = std::move(tentative);
    return r;
  };
  // A tentative address blocks use only when it is the tunnel address; a down adapter still counts
  // as listed and usable; a matching address on another adapter does not count.
  const struct {
    const char* name;
    std::vector<AdapterRow> adapters;
    bool up;
    bool listed;
    bool usable;
  } cases[] = {
      {"up with its address in use", {row("Corvane", true, {kTunnelAddress}, {})}, true, true, true},
      {"address still tentative", {row("Corvane", true, {kTunnelAddress}, {kTunnelAddress})}, true, true, false},
      {"another address tentative", {row("Corvane", true, {Ip(10, 0, 85, 9), kTunnelAddress}, {Ip(10, 0, 85, 9)})}, true,
       true, true},
      {"down, address set", {row("Corvane", false, {kTunnelAddress}, {})}, false, true, true},
      {"other adapter up", {row("Ethernet", true, {kTunnelAddress}, {}), row("Corvane", false, {}, {})}, false, false,
       false},
      {"name in other case", {row("corvane", true, {kTunnelAddress}, {})}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TunnelUpIn(c.adapters), c.up);
    EXPECT_EQ(TunnelAddressIn(c.adapters), c.listed);
    EXPECT_EQ(TunnelAddressUsableIn(c.adapters), c.usable);
  }
}

// gateway is nullopt when no default route can serve as the physical gateway; tunnelIndex 0 means
// no adapter was found.
struct RouteCase {
  const char* name;
  std::vector<RouteRow> rows;
  std::uint32_t tunnelIndex;
  bool present;
  bool wins;
  std::optional<std::uint32_t> gateway;
};

class RouteRules : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteRules, PresenceWinningAndPhysicalGateway) {
  const RouteCase& c = GetParam();
  EXPECT_EQ(AnyTunnelRoute(c.rows, c.tunnelIndex), c.present);
  EXPECT_EQ(TunnelRouteWins(c.rows, c.tunnelIndex), c.wins);
  EXPECT_EQ(PickPhysicalGateway(c.rows, c.tunnelIndex), c.gateway);
}

// On the tunnel interface and next hop, but its non-zero mask keeps it from counting as a default
// route.
const RouteRow kHostRoute{Ip(10, 0, 85, 0), Ip(255, 255, 255, 0), kTun, 5, 0};

// Ties go to the tunnel. With several tunnel rows the lowest metric counts, so in
// best_tunnel_route_counts metric 4 ties the physical 4 and wins. Among physical rows the lowest
// metric wins and equal metrics keep the first row. A next hop of 0 never gives a gateway. Each
// case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteRules,
    ::testing::Values(
        RouteCase{"empty", {}, 0, false, false, std::nullopt},
        RouteCase{"tie_wins", {Default(kPhys, 2, 1), Default(kTun, 5, 1)}, 5, true, true, kPhys},
        RouteCase{"higher_loses", {Default(kPhys, 2, 1), Default(kTun, 5, 5)}, 5, true, false, kPhys},
        RouteCase{"lower_wins", {Default(kPhys, 2, 25), Default(kTun, 5, 3)}, 5, true, true, kPhys},
        // Without the adapter only the next hop 10.0.85.1 marks the tunnel.
        RouteCase{"by_next_hop_alone", {Default(kPhys, 2, 5), Default(kTun, 9, 1)}, 0, true, true, kPhys},
        RouteCase{"other_hop_without_adapter", {Default(kPhys, 2, 5), Default(Ip(10, 0, 85, 9), 5, 1)}, 0,
                  false, false, Ip(10, 0, 85, 9)},
        // With the adapter its interface marks the tunnel, whatever the next hop.
        RouteCase{"by_interface", {Default(kPhys, 2, 5), Default(Ip(10, 0, 85, 9), 5, 1)}, 5, true, true,
                  kPhys},
        RouteCase{"best_tunnel_route_counts", {Default(kTun, 5, 9), Default(kPhys, 2, 4), Default(kTun, 5, 4)}, 5,
                  true, true, kPhys},
        RouteCase{"non_default_ignored", {kHostRoute, Default(kPhys, 2, 5)}, 5, false, false, kPhys},
        RouteCase{"two_physical", {Default(Ip(10, 1, 0, 1), 2, 25), Default(Ip(10, 2, 0, 1), 3, 10)}, 0, false,
                  false, Ip(10, 2, 0, 1)},
        RouteCase{"equal_metrics_first_row", {Default(Ip(10, 2, 0, 1), 3, 10), Default(Ip(10, 1, 0, 1), 2, 10)},
                  0, false, false, Ip(10, 2, 0, 1)},
        RouteCase{"tunnel_only", {Default(kTun, 5, 1)}, 5, true, true, std::nullopt},
        // A default route via 10.0.85.1 is never the physical gateway, even on another interface.
        RouteCase{"tunnel_hop_elsewhere", {Default(kTun, 2, 1)}, 5, true, true, std::nullopt},
        RouteCase{"on_link_default", {Default(0, 2, 1)}, 0, false, false, std::nullopt}),
    [](const ::testing::TestParamInfo<RouteCase>& param) { return std::string(param.param.name); });

// A route uses the tunnel when its interface equals the given adapter index or its next hop is the
// tunnel gateway.
TEST(BestRouteRule, TunnelByInterfaceOrNextHop) {
  EXPECT_TRUE(RouteUsesTunnel(Default(Ip(10, 0, 85, 9), 5, 0), 5));
  EXPECT_TRUE(RouteUsesTunnel(Default(kTun, 9, 0), 0));
  EXPECT_TRUE(RouteUsesTunnel(Default(kTun, 9, 0), 5));
  EXPECT_FALSE(RouteUsesTunnel(Default(kPhys, 2, 0), 5));
  EXPECT_FALSE(RouteUsesTunnel(Default(kPhys, 0, 0), 0));  // index 0 means "no adapter", not a match
}

// Entries are family and prefix length; only the IPv6 family with length 0 counts as a default
// route.
TEST(Ipv6Rule, OnlyAnIpv6PrefixOfLengthZeroCounts) {
  EXPECT_TRUE(AnyIpv6DefaultRoute({{kFamilyIpv6, 64}, {kFamilyIpv6, 0}}));
  EXPECT_FALSE(AnyIpv6DefaultRoute({{kFamilyIpv6, 64}, {kFamilyIpv6, 128}}));
  EXPECT_FALSE(AnyIpv6DefaultRoute({{2, 0}}));
  EXPECT_FALSE(AnyIpv6DefaultRoute({}));
}

// Metrics print as unsigned, so the largest 32-bit value appears as 4294967295; the error code is
// printed as given.
TEST(RouteLines, DottedAddressesAndUnsignedNumbers) {
  EXPECT_EQ(FormatIpv4(Ip(255, 0, 10, 1)), "255.0.10.1");
  EXPECT_EQ(BestRouteLine(Default(kTun, 17, 4294967295u)),
            "diag: best_route 1.0.0.1 via 10.0.85.1 if=17 metric=4294967295");
  EXPECT_EQ(BestRouteFailedLine(1232), "diag: GetBestRoute(1.0.0.1) failed err=1232 (ignored if table metric wins)");
  EXPECT_EQ(DefaultRouteLine(Default(kPhys, 2, 25)), "diag: IPv4 default via 192.168.1.1 if=2 metric=25");
}

}  // namespace
}  // namespace corvane::net
