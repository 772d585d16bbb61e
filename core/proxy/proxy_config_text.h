#pragma once
// Proxy mode's edits and readings of the Xray configuration text: local ports moved off taken
// ones, the statistics members, the API member and its address, the SOCKS port. Each reads the
// text as the core does, comments ignored, and leaves the user's comments where they are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/proxy/system_proxy.h"
#include "core/text/api_address.h"

namespace corvane {

inline constexpr std::uint16_t kDefaultApiPort = 10085;

// The two questions the port passes ask of the machine.
struct PortQuestions {
  std::function<bool(std::int32_t port)> isPortFree;  // can 127.0.0.1:port be bound now?
  std::function<std::uint16_t()> findFreePort;        // a free port, 0 when none was found
};

// Braces and brackets balance outside strings and comments, and no string is left open.
bool IsBalancedJson(std::string_view text);

// The SOCKS inbound's port, or 10807.
std::uint16_t SocksPortOf(std::string_view text);

// The inbound the system proxy is pointed at: the SOCKS inbound SocksPortOf finds, else the
// first element of "inbounds" whose protocol is "http"; nothing when there is neither.
struct LocalInbound {
  LocalProxyKind kind = LocalProxyKind::kSocks;
  std::uint16_t port = 0;
};
std::optional<LocalInbound> LocalProxyInbound(std::string_view text);

enum class PortMove { kUnchanged, kChanged, kAbandoned };

// Moves every taken port the core listens on (the inbounds' "port": N, then the "listen"
// addresses 127.0.0.1:N) to a free one; destinations stay as written.
// kAbandoned, with the text untouched, when a number does not fit in 32 bits.
PortMove MoveTakenPorts(std::string& text, const PortQuestions& ports);

// Adds the "stats" and "policy" members when the text has none; true when it changed.
bool AddStatsMembers(std::string& text);

// The text has an "api" member already.
bool HasApiMember(std::string_view text);

// 10085 when it is free, else a free port (10085 again when none is found).
std::uint16_t ChooseApiPort(const PortQuestions& ports);

// Which services of the core's API a session offers. A core run by the service must offer only
// its statistics: the handler service would let any local process reconfigure it.
enum class ApiServices { kAll, kStatsOnly };

// Adds the "api" member listening on 127.0.0.1:port after the "log" member, or first of all
// when there is none. False when the text has no object to put it in.
bool InsertApiMember(std::string& text, std::uint16_t port, ApiServices services = ApiServices::kAll);

// Every "services" list of the top-level "api" members becomes ["StatsService"]; keys are
// compared without regard to case, as the core reads them. True when the text changed.
bool LimitApiToStats(std::string& text);

}  // namespace corvane
