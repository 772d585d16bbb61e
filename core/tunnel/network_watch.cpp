// A connected session and the physical network under it: the server's bypass route must
// really be there before the default route moves into the tunnel, the adapter must stay,
// and the bypass routes follow the physical gateway when the machine changes networks.
//
// The watcher polls the routing table instead of waiting for change notifications: Wine
// delivers none, the stand-in target has none of that API, and one bounded poll through the
// same table read serves both targets. It reads only physical default routes (never the
// adapter's or 10.0.85.1), and changes only host routes, so its own changes never wake it.
#include <chrono>
#include <optional>

#include "core/journal/session_journal.h"
#include "core/net/address_text.h"
#include "core/tunnel/vpn_service_impl.h"

namespace corvane {

namespace {

constexpr std::uint32_t kCommandLimitMs = 15000;
constexpr const char* kDnsBypass[] = {"8.8.8.8", "1.1.1.1"};

journal::Entry HostRouteEntry(const std::string& address, const std::string& gateway) {
  return journal::RouteEntry(journal::kTunnelOwner, {address, "255.255.255.255", gateway, ""});
}

}  // namespace

bool VpnService::Impl::BypassRouteTookEffect(const std::string& server, const std::string& gateway) {
  // A link that went down after the gateway was read makes route ADD fail; without this route
  // the tunnel would carry its own server's traffic.
  if (!env.hostRouteVia || env.hostRouteVia(server, gateway)) return true;
  env.log("ERROR: server bypass route via " + gateway + " did not take effect (physical network gone?) \xE2\x80\x94 aborting connect");
  env.err("VPN Service: ERROR - Server bypass route missing after route ADD");
  env.writeDiagnostics(gateway, server);
  return false;
}

bool VpnService::Impl::AdapterVanished(int& misses) {
  // Two looks in a row: one adapter list that cannot be read is no lost adapter. An adapter
  // without 10.0.85.2 counts as gone: the tunnel's routes lead nowhere either way, and Wine
  // keeps listing a removed device by name while its addresses go with it.
  misses = env.adapterPresent() && env.adapterHasAddress() ? 0 : misses + 1;
  if (misses < 2) return false;
  env.err("VPN Service: Corvane adapter disappeared while connected");
  env.log("Corvane adapter disappeared while connected");
  return true;
}

void VpnService::Impl::WakeWatcher() {
  std::lock_guard<std::mutex> lock(watchLock);
  watchWake.notify_all();
}

bool VpnService::Impl::WaitForNextLook() {
  std::unique_lock<std::mutex> lock(watchLock);
  watchWake.wait_for(lock, std::chrono::milliseconds(Scaled(env.networkPollMs)), [&] { return !running; });
  return running;
}

void VpnService::Impl::WatchPhysicalNetwork() {
  if (!env.physicalGatewayNow) return;
  bool lost = false;
  std::string failedFor;  // a repair that did not stick is tried again only on the next change
  while (WaitForNextLook()) {
    // A table that cannot be read this time says nothing about the network.
    const std::optional<std::string> read = env.physicalGatewayNow();
    if (!read) continue;
    const std::string now = CheckedIPv4(*read);
    std::string current, server;
    {
      std::lock_guard<std::mutex> lock(stateLock);
      current = physicalGateway;
      server = serverIp;
    }
    if (now.empty()) {
      if (!lost) {
        env.log("WARNING: no physical default route (session kept; bypass routes follow when one returns)");
        env.err("VPN Service: No physical default route; waiting for the network to return");
      }
      lost = true;
      continue;
    }
    if (now != current) {
      env.log("Physical gateway changed: " + current + " -> " + now + " (moving bypass routes)");
      env.err("VPN Service: Physical gateway changed to " + now);
    } else if (lost) {
      env.log("Physical gateway back: " + now + " (re-adding bypass routes)");
      env.err("VPN Service: Physical gateway back: " + now);
    } else if (server.empty() || failedFor == now || !env.hostRouteVia || env.hostRouteVia(server, now)) {
      continue;
    } else {
      // The link went and came back between two looks: the stack dropped our host routes.
      env.log("WARNING: server bypass route via " + now + " missing (re-adding bypass routes)");
    }
    lost = false;
    MoveBypassRoutes(current, now);
    failedFor.clear();
    if (!server.empty() && env.hostRouteVia && !env.hostRouteVia(server, now)) {
      env.log("ERROR: server bypass route via " + now + " did not take effect");
      failedFor = now;
    }
  }
}

void VpnService::Impl::MoveBypassRoutes(const std::string& from, const std::string& to) {
  std::vector<std::string> hosts;
  const bool stepped = Step([&] {
    physicalGateway = to;
    if (!serverIp.empty()) hosts.push_back(serverIp);
    for (const char* dns : kDnsBypass) hosts.emplace_back(dns);
    hosts.insert(hosts.end(), bypassedHosts.begin(), bypassedHosts.end());
  });
  if (!stepped) return;
  for (const std::string& host : hosts) {
    // The new route is in the journal before it exists; the old one leaves it once deleted.
    const bool done = Step([&] {
      const bool moved = from != to;
      if (moved) journal::ProcessJournal().Add(HostRouteEntry(host, to));
      Run("route DELETE " + host, kCommandLimitMs, false);
      if (moved && !from.empty()) journal::ProcessJournal().RemoveRoute(HostRouteEntry(host, from));
      const std::string route = "route ADD " + host + " MASK 255.255.255.255 " + to + " METRIC 1";
      env.err("VPN Service: Moving bypass route: " + route);
      env.log("Bypass route: " + route);
      Run(route, kCommandLimitMs, true);
    });
    if (!done) return;
  }
  env.log("Bypass routes now via " + to);
}

}  // namespace corvane
