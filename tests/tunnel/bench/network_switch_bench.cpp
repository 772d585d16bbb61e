// Not a test: one tunnel session inside the end-to-end world, moved between its two networks
// N times (default 5). Prints, per switch and as the median, the time from the old link going
// down to the first page that loads again through the VPN server relay.
//   tests/world/run_in_world.sh native|wine <build>/tests/tunnel/corvane_network_switch_bench [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process/hidden_command.h"
#include "core/tunnel/session_env.h"
#include "core/tunnel/vpn_service.h"
#include "tests/standins/standin_world.h"
#include "tests/world/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;

// One of the world's two networks: the interface to enable or disable, this client's address on
// it, and the gateway for its default route.
struct Network {
  const char* interfaceName;
  const char* address;
  const char* gateway;
};

// Builds a netsh command that turns a named interface on or off, e.g. Link("X", false) gives:
// netsh interface set interface name="X" admin=DISABLED.
std::string Link(const char* name, bool up) {
  return std::string("netsh interface set interface name=\"") + name + "\" admin=" + (up ? "ENABLED" : "DISABLED");
}

// True only when the page fetch succeeded and the newest relay line names this address as the
// source, so a page that came over the other network or not through the relay does not count.
bool PageThroughRelayFrom(const char* address) {
  const world::HttpResult page = world::HttpGet(world::kHttpAddress, world::kHttpPort, "/", 2000);
  const auto relay = world::RelayLines();
  return page.ok && !relay.empty() &&
         relay.back() == std::string("relay ") + address + " " + world::kHttpAddress + ":80 ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (!world::InWorld()) {
    std::fprintf(stderr, "run it inside the world: tests/world/run_in_world.sh native %s\n", argv[0]);
    return 2;
  }
  // An argument below 1, or one that is not a number (atoi gives 0), becomes one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::StandinWorld standins;
  for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins.bin() / asset, "");
  const int socks = testing::FreeLoopbackPort();
  tunnel::SessionEnv env = tunnel::SystemSessionEnv();
  env.findXray = [&] { return std::optional<std::filesystem::path>(standins.xray()); };
  env.findTun2Socks = [&] { return std::optional<std::filesystem::path>(standins.tun2socks()); };
  env.err = [](const std::string&) {};
  VpnService service(env);
  if (const std::string error = service.Start(world::VlessConfig(socks, 10086, {})); !error.empty()) {
    std::fprintf(stderr, "start failed: %s\n", error.c_str());
    return 1;
  }
  // Timing starts only after a page has come through the relay from the first network, so the
  // rounds measure switches and not the first connect.
  if (!world::WaitUntil([&] { return service.IsTunnelReady() && PageThroughRelayFrom(world::kClientAddress); }, 60000)) {
    std::fprintf(stderr, "no tunnel\n");
    return 1;
  }
  const Network networks[2] = {{world::kClientInterface, world::kClientAddress, world::kPhysicalGateway},
                               {world::kSecondInterface, world::kSecondAddress, world::kSecondGateway}};
  std::vector<double> times;
  int rc = 0;
  for (int round = 0; round < rounds; ++round) {
    // Rounds alternate: even rounds go from the first network to the second, odd rounds go back.
    const Network& from = networks[round % 2];
    const Network& to = networks[(round + 1) % 2];
    // The new link is brought up and given a default route before the old one goes down, so the
    // clock starts at the moment the old link disappears.
    RunHiddenCommand(Link(to.interfaceName, true), 15000, true);
    RunHiddenCommand(std::string("route ADD 0.0.0.0 MASK 0.0.0.0 ") + to.gateway + " METRIC 5", 15000, true);
    RunHiddenCommand(Link(from.interfaceName, false), 15000, true);
    const auto switched = Clock::now();
    // A switch with no page within 60 s stops the loop with exit code 1; the times already
    // collected are still reported.
    if (!world::WaitUntil([&] { return PageThroughRelayFrom(to.address); }, 60000)) {
      std::fprintf(stderr, "switch %d: no page within 60 s\n", round + 1);
      rc = 1;
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - switched).count());
    std::printf("switch %d: %s -> %s: page again after %.0f ms\n", round + 1, from.interfaceName, to.interfaceName,
                times.back());
  }
  // After the service stops, the first network is restored whichever round the loop ended on.
  service.Stop();
  // Leave the first network as the world made it.
  RunHiddenCommand(Link(world::kClientInterface, true), 15000, true);
  RunHiddenCommand(std::string("route ADD 0.0.0.0 MASK 0.0.0.0 ") + world::kPhysicalGateway + " METRIC 5", 15000, true);
  RunHiddenCommand(Link(world::kSecondInterface, false), 15000, true);
  if (!times.empty()) {
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // With 5 sorted times the median is the third; with 4 it is the mean of the second and third.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("network switch to first page again: median %.0f ms over %zu switches (poll every 2000 ms)\n", median, n);
  }
  return rc;
}
