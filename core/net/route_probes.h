#pragma once
// Read-only questions to the IP stack. Each one reads afresh, keeps nothing and turns
// every failure into its negative answer.
#include <cstdint>
#include <string>

#include "core/net/net_probe_env.h"

namespace corvane {

std::uint32_t FindTunnelAdapterIndex();
bool TunnelAdapterPresent();
bool TunnelAdapterHasAddress();
// Readiness checks for the session's waits: the adapter is up; its 10.0.85.2 is in use.
bool TunnelAdapterUp();
bool TunnelAddressUsable();
bool TunnelDefaultRoutePresent();
bool TunnelDefaultRouteWins();
bool IPv6DefaultRoutePresent();
bool BestRouteUsesTunnel();
std::string GetPhysicalGateway();

// The same probes over a given environment.
namespace net {
std::uint32_t FindTunnelAdapterIndex(const NetProbeEnv& env);
bool TunnelAdapterPresent(const NetProbeEnv& env);
bool TunnelAdapterHasAddress(const NetProbeEnv& env);
bool TunnelAdapterUp(const NetProbeEnv& env);
bool TunnelAddressUsable(const NetProbeEnv& env);
bool TunnelDefaultRoutePresent(const NetProbeEnv& env);
bool TunnelDefaultRouteWins(const NetProbeEnv& env);
bool IPv6DefaultRoutePresent(const NetProbeEnv& env);
bool BestRouteUsesTunnel(const NetProbeEnv& env);
std::string GetPhysicalGateway(const NetProbeEnv& env);
}  // namespace net

}  // namespace corvane
