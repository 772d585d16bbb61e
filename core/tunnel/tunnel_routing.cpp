// The routing phase of a session, its bypass routes and the cleanup of what it added.
// Every address that reaches a command line has passed CheckedIPv4.
#include <algorithm>

#include "core/journal/session_journal.h"
#include "core/net/address_text.h"
#include "core/tunnel/bypass_subnet.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"
#include "core/tunnel/vpn_service_impl.h"

namespace corvane {

namespace {

constexpr std::uint32_t kCommandLimitMs = 15000;
constexpr std::uint32_t kEnableLimitMs = 10000;

// The dash of these lines is U+2014, in UTF-8.
constexpr const char* kBypassIncomplete = "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect";
constexpr const char* kRouteRetry = "WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying";
constexpr const char* kRouteLosing = "ERROR: IPv4 default via Corvane not winning \xE2\x80\x94 aborting connect";

const std::string kAdapterName = "Corvane";
const std::string kEnableCommand = "netsh interface set interface name=\"" + kAdapterName + "\" admin=ENABLED";
const std::string kAddressCommand =
    "netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none";
const std::string kMetricCommand = "netsh interface ipv4 set interface interface=\"Corvane\" metric=1";
const std::string kDefaultRouteCommand = "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1";

// The tunnel carries IPv4 only. On a dual-stack network IPv6 would leave beside it; the two
// halves win against a physical ::/0 by their longer prefix, so IPv6 goes into the adapter and
// fails at once, and applications fall back to IPv4.
const std::string kIpv6AddressCommand = "netsh interface ipv6 add address \"Corvane\" fd00:85::2/64";
const std::string kIpv6LowRouteCommand = "netsh interface ipv6 add route ::/1 \"Corvane\" metric=1";
const std::string kIpv6HighRouteCommand = "netsh interface ipv6 add route 8000::/1 \"Corvane\" metric=1";

std::string HostRoute(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

// Each change is in the session journal before it is made, so a killed process can be undone.
void Record(const journal::Entry& entry) { journal::ProcessJournal().Add(entry); }

void RecordHostRoute(const std::string& address, const std::string& gateway) {
  Record(journal::RouteEntry(journal::kTunnelOwner, {address, "255.255.255.255", gateway, ""}));
}

void RecordDefaultRoute() {
  Record(journal::RouteEntry(journal::kTunnelOwner, {"0.0.0.0", "0.0.0.0", "10.0.85.1", kAdapterName}));
}

}  // namespace

void VpnService::Impl::Run(const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
  env.runCommand(command, timeoutMs, logFailure);
}

bool VpnService::Impl::Step(const std::function<void()>& step) {
  std::lock_guard<std::mutex> lock(stateLock);
  if (!running) return false;
  step();
  return true;
}

std::string VpnService::Impl::GatewayLocked() {
  if (physicalGateway.empty()) physicalGateway = CheckedIPv4(env.physicalGateway());
  return physicalGateway;
}

bool VpnService::Impl::ConfigureTunnelNetwork() {
  if (!Step([&] { Run(kEnableCommand, kEnableLimitMs, true); })) return false;
  if (!running || !WaitWhileRunning(400, "enable-settle", env.adapterUp)) return false;
  env.err("VPN Service: Configuring TUN interface...");
  if (!Step([&] {
        env.err("VPN Service: Executing: " + kAddressCommand);
        Run(kAddressCommand, kCommandLimitMs, true);
      }))
    return false;

  if (!WaitWhileRunning(300, "address-settle", env.addressUsable)) return false;
  if (!env.adapterHasAddress()) {
    if (!Step([&] {
          env.log("ERROR: Corvane adapter missing 10.0.85.2 after set address");
          Run(kAddressCommand, kCommandLimitMs, true);
        }))
      return false;
    if (!WaitWhileRunning(400, "address-retry", env.addressUsable)) return false;
    if (!env.adapterHasAddress()) {
      std::string gateway, server;
      {
        std::lock_guard<std::mutex> lock(stateLock);
        gateway = physicalGateway;
        server = serverIp;
      }
      env.writeDiagnostics(gateway, server);
      return false;
    }
  }

  std::string resolved;
  const bool extracted = ServerBypass(resolved);
  if (!running) return false;
  std::string gateway;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    gateway = physicalGateway;
  }
  if (!extracted || resolved.empty() || gateway.empty()) {
    env.log(kBypassIncomplete);
    env.writeDiagnostics(gateway, resolved);
    return false;
  }
  if (!BypassRouteTookEffect(resolved, gateway)) return false;

  std::string panel;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    panel = panelHost;
  }
  AddAppBypassRoute(panel.empty() ? std::string(kBuiltInPanelHost) : panel);
  AddLanBypassRoutes();

  if (!running) return false;
  if (!Step([&] { Run(kMetricCommand, kCommandLimitMs, true); })) return false;
  if (!Step([&] {
        env.err("VPN Service: Adding default route: " + kDefaultRouteCommand);
        RecordDefaultRoute();
        Run(kDefaultRouteCommand, kCommandLimitMs, true);
      }))
    return false;
  // The wait looks at the table alone: the best-route probe writes a log line each time.
  const std::function<bool()> routeThere = env.defaultRoutePresent;
  if (!WaitWhileRunning(400, "route-settle", routeThere)) return false;

  auto wins = [&] { return env.defaultRoutePresent() || env.bestRouteUsesTunnel(); };
  if (!wins()) {
    env.log(kRouteRetry);
    if (!Step([&] { Run(kMetricCommand, kCommandLimitMs, true); })) return false;
    if (!Step([&] {
          RecordDefaultRoute();
          Run(kDefaultRouteCommand, kCommandLimitMs, true);
        }))
      return false;
    if (!WaitWhileRunning(500, "route-retry", routeThere)) return false;
    if (!wins()) {
      env.log(kRouteLosing);
      env.writeDiagnostics(gateway, resolved);
      return false;
    }
  }
  // Only where IPv6 has a way out: a machine without an IPv6 default route keeps its adapter as it was.
  if (env.ipv6DefaultRoutePresent()) {
    bool guarded = false;
    if (!Step([&] { guarded = GuardIPv6Locked(); })) return false;
    if (!guarded) env.log("WARNING: IPv6 default route present (possible leak if sites prefer IPv6)");
  }

  // Set under the lock, so a Stop or Abort that has begun keeps it false.
  if (!Step([&] { tunnelReady = true; })) return false;
  env.log("Corvane tunnel ready (default route verified)");
  env.writeDiagnostics(gateway, resolved);

  // Nothing shows when the adapter is ready for its DNS servers: this wait keeps its time.
  if (!SleepWhileRunning(500, "dns-settle") || !running) return false;
  if (!Step([&] {
        env.err("VPN Service: Configuring DNS servers for TUN interface...");
        Record(journal::DnsEntry(journal::kTunnelOwner, kAdapterName));
        Run("netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no", kCommandLimitMs, true);
      }))
    return false;
  if (!Step([&] { Run("netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no", kCommandLimitMs, true); }))
    return false;
  env.err("VPN Service: DNS servers configured (8.8.8.8, 1.1.1.1)");
  env.err("VPN Service: TUN interface configured and default route added");
  return true;
}

// The server's host route and the two DNS bypass routes. True when a server address was
// extracted; `resolved` is the checked address, empty when there is none.
bool VpnService::Impl::ServerBypass(std::string& resolved) {
  const std::string address = FindServerAddress(configText, env.err);
  if (address.empty()) {
    env.log("WARNING: could not extract server address from config");
    env.err("VPN Service: WARNING - Could not extract server address from config");
    return false;
  }
  env.err("VPN Service: Extracting server address: " + address);
  // A lookup of hostile text finds nothing; dotted text with a group above 255 is no address.
  const std::string server = CheckedIPv4(env.resolveIPv4(address));
  if (server.empty()) {
    env.log("ERROR: could not resolve VPN server address: " + address);
    env.err("VPN Service: ERROR - Could not resolve server address");
    return true;
  }
  resolved = server;
  env.err("VPN Service: Resolved server to IP: " + server);
  const std::string gateway = CheckedIPv4(env.physicalGateway());
  if (gateway.empty()) {
    env.log("ERROR: could not detect physical gateway (bypass routes skipped)");
    env.err("VPN Service: ERROR - Could not find default gateway for bypass route");
    return true;
  }
  const bool stepped = Step([&] {
    physicalGateway = gateway;
    env.log("Physical gateway: " + gateway);
    env.err("VPN Service: Default gateway: " + gateway);
    Run("route DELETE " + server, kCommandLimitMs, false);
    serverIp = server;
    const std::string route = HostRoute(server, gateway);
    env.err("VPN Service: Adding bypass route: " + route);
    RecordHostRoute(server, gateway);
    Run(route, kCommandLimitMs, true);
  });
  if (!stepped) return true;
  if (!Step([&] { Run("route DELETE 8.8.8.8", kCommandLimitMs, false); })) return true;
  if (!Step([&] { Run("route DELETE 1.1.1.1", kCommandLimitMs, false); })) return true;
  if (!Step([&] {
        env.err("VPN Service: Adding DNS bypass routes...");
        RecordHostRoute("8.8.8.8", gateway);
        Run(HostRoute("8.8.8.8", gateway), kCommandLimitMs, true);
      }))
    return true;
  Step([&] {
    RecordHostRoute("1.1.1.1", gateway);
    Run(HostRoute("1.1.1.1", gateway), kCommandLimitMs, true);
  });
  return true;
}

void VpnService::Impl::AddAppBypassRoute(const std::string& host) {
  if (host.empty()) return;
  const std::string address = CheckedIPv4(LooksLikeIPv4(host) ? host : env.resolveIPv4(host));
  if (address.empty()) return;
  Step([&] {
    if (address == serverIp || std::find(bypassedHosts.begin(), bypassedHosts.end(), address) != bypassedHosts.end())
      return;
    const std::string gateway = GatewayLocked();
    if (gateway.empty()) return;
    Run("route DELETE " + address, kCommandLimitMs, false);
    const std::string route = HostRoute(address, gateway);
    env.err("VPN Service: Adding app bypass route: " + route);
    RecordHostRoute(address, gateway);
    Run(route, kCommandLimitMs, true);
    bypassedHosts.push_back(address);
  });
}

void VpnService::Impl::AddLanBypassRoutes() {
  BypassList subnets;
  std::string gateway;
  if (!Step([&] {
        subnets = bypassSubnets;
        if (!subnets.empty()) gateway = GatewayLocked();
      }))
    return;
  if (subnets.empty() || gateway.empty()) return;
  for (const std::string_view entry : subnets) {
    const auto route = ParseBypassSubnet(entry);
    if (!route) continue;
    // No "route DELETE" first: it would remove a route of the user's own to that network. Ours
    // from an earlier session is still there (subnet routes stay), and adding it again only fails.
    const bool stepped = Step([&] {
      const std::string command = "route ADD " + route->network + " MASK " + route->mask + " " + gateway + " METRIC 1";
      env.err("VPN Service: Adding LAN bypass route: " + command);
      Run(command, kCommandLimitMs, true);
    });
    if (!stepped) return;
  }
}

bool VpnService::Impl::GuardIPv6Locked() {
  ipv6Guarded = true;
  env.log("IPv6 default route present: routing IPv6 into Corvane (::/1, 8000::/1)");
  Record(journal::Address6Entry(journal::kTunnelOwner, journal::kIpv6AdapterAddress, kAdapterName));
  if (!env.runCommand(kIpv6AddressCommand, kCommandLimitMs, true)) {
    env.log("ERROR: could not give Corvane its IPv6 address (IPv6 not guarded)");
    return false;
  }
  for (const char* half : {journal::kIpv6LowHalf, journal::kIpv6HighHalf}) {
    Record(journal::Route6Entry(journal::kTunnelOwner, half, kAdapterName));
    const std::string& command = std::string(half) == journal::kIpv6LowHalf ? kIpv6LowRouteCommand : kIpv6HighRouteCommand;
    if (!env.runCommand(command, kCommandLimitMs, true)) {
      env.log(std::string("ERROR: could not add IPv6 route ") + half + " via Corvane (IPv6 not guarded)");
      return false;
    }
  }
  return true;
}

void VpnService::Impl::CleanupNetwork() {
  std::lock_guard<std::mutex> lock(stateLock);
  env.err("VPN Service: Cleaning up network configuration...");
  Run("netsh interface ip delete route 0.0.0.0/0 \"Corvane\"", kCommandLimitMs, false);
  if (ipv6Guarded) {
    Run("netsh interface ipv6 delete route ::/1 \"Corvane\"", kCommandLimitMs, false);
    Run("netsh interface ipv6 delete route 8000::/1 \"Corvane\"", kCommandLimitMs, false);
    Run("netsh interface ipv6 delete address \"Corvane\" fd00:85::2", kCommandLimitMs, false);
    ipv6Guarded = false;
  }
  if (!serverIp.empty()) Run("route DELETE " + serverIp, kCommandLimitMs, false);
  for (const std::string& host : bypassedHosts) Run("route DELETE " + host, kCommandLimitMs, false);
  bypassedHosts.clear();
  Run("route DELETE 8.8.8.8", kCommandLimitMs, false);
  Run("route DELETE 1.1.1.1", kCommandLimitMs, false);
  Run("netsh interface ipv4 delete dns name=\"Corvane\" all", kCommandLimitMs, false);
  env.ensureAdapter();
  serverIp.clear();
  bypassedHosts.clear();
  panelHost.clear();
  bypassSubnets.clear();
  physicalGateway.clear();
}

}  // namespace corvane
