#pragma once
// One "bypassSubnets" entry of the configuration turned into the route it asks for.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct SubnetRoute {
  std::string network;  // checked dotted IPv4 address
  std::string mask;     // 255.0.0.0, 255.255.0.0, 255.255.255.0 or 255.255.255.255
};

// "N" or "N/prefix". Prefixes 8, 16, 24 and 32 give their masks; any other number, and no
// prefix, give a host route. Nothing when N is not a checked address, or when the prefix is not
// a decimal number that fits a signed 32-bit integer (the entry gets no route).
std::optional<SubnetRoute> ParseBypassSubnet(std::string_view entry);

}  // namespace corvane
