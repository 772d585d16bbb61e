#pragma once
// Host name to IPv4 address, for the bypass route of the VPN server.
#include <string>

namespace corvane {

// The dotted IPv4 address of `host`: dotted text is returned as it is, without a lookup;
// otherwise the first IPv4 answer of the system resolver. Empty when there is none (and for an
// empty name).
std::string ResolveIPv4(const std::string& host);

namespace net::detail {
// The system resolver's first IPv4 address for `host`, or empty.
std::string LookupFirstIPv4(const std::string& host);
}  // namespace net::detail

}  // namespace corvane
