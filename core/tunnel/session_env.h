#pragma once
// What a tunnel session runs against: the asset search, the command runner, the probes, the
// adapter holder and the two line sinks. The product uses the machine's own; tests replace
// single members (a fake network, a recording command runner, shortened waits).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/os/wait.h"
#include "core/text/line_sink.h"

namespace corvane::tunnel {

struct SessionEnv {
  using PathSearch = std::function<std::optional<std::filesystem::path>()>;
  using Probe = std::function<bool()>;

  PathSearch findXray;
  PathSearch findTun2Socks;
  // RunHiddenCommand(command, timeoutMs, logFailure).
  std::function<bool(const std::string&, std::uint32_t, bool)> runCommand;
  std::function<void()> killStaleProcesses;
  // Host name (or dotted text) to a dotted IPv4 address; empty when none.
  std::function<std::string(const std::string&)> resolveIPv4;

  Probe adapterPresent;
  Probe adapterHasAddress;
  Probe defaultRoutePresent;
  Probe bestRouteUsesTunnel;
  Probe ipv6DefaultRoutePresent;
  std::function<std::string()> physicalGateway;
  // While connected: the physical gateway from the routing table only (empty when none,
  // nothing when the table cannot be read), and whether a host route to an address via a
  // gateway is in the table.
  std::function<std::optional<std::string>()> physicalGatewayNow;
  std::function<bool(const std::string& address, const std::string& gateway)> hostRouteVia;
  std::function<void(const std::string& gateway, const std::string& serverIp)> writeDiagnostics;

  // What the session's waits look for, so a wait ends once its thing is there. An empty one
  // leaves that wait its whole time.
  std::function<bool(std::uint16_t port)> socksAccepting;  // Xray serves its SOCKS inbound
  Probe adapterUp;
  Probe addressUsable;  // 10.0.85.2 is on the adapter and in use

  std::function<void()> releaseAdapter;  // before a session: tun2socks brings up its own
  std::function<void()> ensureAdapter;   // after every cleanup

  text::LineSink err;  // standard error
  text::LineSink log;  // tunnel log

  // How often a connected session looks at the physical default route.
  std::uint32_t networkPollMs = 2000;

  // Tests only: every wait of the session lasts 1/waitDivisor of its time (1 in the product).
  int waitDivisor = 1;
  // Tests only: called on the session thread as each wait begins, with the wait's name.
  std::function<void(const char* wait)> onWait;
  // Tests only: called on the session thread as each wait ends, with how it ended.
  std::function<void(const char* wait, os::WaitEnd how)> onWaitEnded;
};

// The machine: asset search, RunHiddenCommand, the probes of the IP stack, the process's
// adapter holder, standard error and the tunnel log.
SessionEnv SystemSessionEnv();

}  // namespace corvane::tunnel
