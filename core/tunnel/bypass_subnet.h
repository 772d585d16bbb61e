#pragma once
// One "bypassSubnets" entry of the configuration turned into the route it asks for.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct SubnetRoute {
  std::string network;  // checked dotted IPv4 address, its host bits cleared
  std::string mask;     // the prefix's mask; 255.255.255.255 without a prefix
};

// "N" or "N/prefix" with a prefix from 0 to 32 (172.16.0.0/12 gives 255.240.0.0). Nothing when
// N is not a checked address, or the prefix is not a decimal number from 0 to 32 (the entry
// gets no route: a host route to a network address would bypass nothing the user meant).
std::optional<SubnetRoute> ParseBypassSubnet(std::string_view entry);

}  // namespace corvane
