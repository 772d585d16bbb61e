#pragma once
// Tunnel mode's edits of the Xray configuration text: the "corvaneMeta" block, the statistics
// API, DNS servers and the routing rules that keep the server and the panel outside the tunnel.
#include <string>
#include <string_view>
#include <vector>

#include "core/text/line_sink.h"

namespace corvane {

// The panel host kept outside the tunnel when the configuration names none (a build setting).
inline constexpr const char* kBuiltInPanelHost = CORVANE_PANEL_HOST;

struct TunnelMeta {
  std::string panelHost;                   // empty when absent
  std::vector<std::string> bypassSubnets;  // raw text of each list entry, in order
};

// Reads the "corvaneMeta" block and removes it from `config`.
TunnelMeta ParseTunnelMeta(std::string& config);

// The rewritten configuration Xray runs with in tunnel mode. `panelHost` is the one read by
// ParseTunnelMeta (empty: the built-in one). Progress lines go to `err`, events to `log`.
std::string PrepareTunnelConfig(const std::string& panelHost, const std::string& config,
                                const text::LineSink& err = text::WriteStandardError,
                                const text::LineSink& log = text::WriteTunnelLog);

// Puts the api rule, the direct rules and the catch-all proxy rule first in the routing rules.
bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts);

// One "direct" routing rule per non-empty host ("ip" for IPv4 text, else "domain").
std::string BuildDirectRules(const std::vector<std::string>& hosts);

}  // namespace corvane
