#include "core/tunnel/session_env.h"

#include "core/assets/asset_finder.h"
#include "core/net/connect_diagnostics.h"
#include "core/net/loopback_port.h"
#include "core/net/physical_route_probes.h"
#include "core/net/resolve.h"
#include "core/net/route_probes.h"
#include "core/process/hidden_command.h"
#include "core/tunnel/wintun_holder.h"

namespace corvane::tunnel {

SessionEnv SystemSessionEnv() {
  SessionEnv env;
  env.findXray = [] { return FindXrayForTunnel(); };
  env.findTun2Socks = [] { return FindTun2Socks(); };
  env.runCommand = [](const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
    return RunHiddenCommand(command, timeoutMs, logFailure);
  };
  // Nothing is ended by its name: the session's children go by their own records, and those
  // of a killed process by its journal.
  env.killStaleProcesses = [] {};
  env.resolveIPv4 = [](const std::string& host) { return ResolveIPv4(host); };
  env.adapterPresent = [] { return TunnelAdapterPresent(); };
  env.adapterHasAddress = [] { return TunnelAdapterHasAddress(); };
  env.defaultRoutePresent = [] { return TunnelDefaultRoutePresent(); };
  env.bestRouteUsesTunnel = [] { return BestRouteUsesTunnel(); };
  env.ipv6DefaultRoutePresent = [] { return IPv6DefaultRoutePresent(); };
  env.physicalGateway = [] { return GetPhysicalGateway(); };
  env.physicalGatewayNow = [] { return PhysicalGatewayFromTable(); };
  env.hostRouteVia = [](const std::string& address, const std::string& gateway) { return HostRouteVia(address, gateway); };
  env.writeDiagnostics = [](const std::string& gateway, const std::string& serverIp) {
    WriteConnectDiagnostics(gateway, serverIp);
  };
  // One attempt per poll of the wait; a loopback connect is answered well within it.
  env.socksAccepting = [](std::uint16_t port) { return LoopbackPortAccepts(port, 20); };
  env.adapterUp = [] { return TunnelAdapterUp(); };
  env.addressUsable = [] { return TunnelAddressUsable(); };
  env.releaseAdapter = [] { WintunHolder::Instance().ReleaseForSession(); };
  env.ensureAdapter = [] { WintunHolder::Instance().EnsureAdapter(); };
  env.err = text::WriteStandardError;
  env.log = text::WriteTunnelLog;
  return env;
}

}  // namespace corvane::tunnel
