#pragma once
// Plain rows read from the IP stack, and the tunnel's fixed values. IPv4 addresses are
// host-order numbers (10.0.85.1 is 0x0A005501) so the rules read naturally.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::net {

inline constexpr char kTunnelAdapterName[] = "Corvane";
inline constexpr std::uint32_t kTunnelAddress = 0x0A005502;  // 10.0.85.2
inline constexpr std::uint32_t kTunnelGateway = 0x0A005501;  // 10.0.85.1
inline constexpr std::uint32_t kProbeDestination = 0x01000001;  // 1.0.0.1

struct AdapterRow {
  // The three a list always gives; state and tentative addresses are filled in where known.
  AdapterRow(std::string name = {}, std::uint32_t index = 0, std::vector<std::uint32_t> addresses = {})
      : friendlyName(std::move(name)), ifIndex(index), ipv4Addresses(std::move(addresses)) {}

  std::string friendlyName;  // UTF-8
  std::uint32_t ifIndex = 0;
  std::vector<std::uint32_t> ipv4Addresses;  // unicast, in list order
  bool up = false;  // operational: enabled and carrying traffic
  // Listed addresses the stack does not use yet (duplicate detection still running).
  std::vector<std::uint32_t> ipv4Tentative;
};

struct RouteRow {
  std::uint32_t destination = 0;
  std::uint32_t mask = 0;
  std::uint32_t nextHop = 0;
  std::uint32_t ifIndex = 0;
  std::uint32_t metric = 0;  // the first metric
};

// Where a route table read stopped, if it did.
enum class TableRead { kOk, kSizeFailed, kReadFailed };

struct RouteTable {
  TableRead status = TableRead::kSizeFailed;
  std::vector<RouteRow> rows;  // sorted; meaningful only when status is kOk
};

struct Ipv6RouteRow {
  int family = 0;  // address family of the destination prefix (23 is IPv6)
  int prefixLength = 0;
};
inline constexpr int kFamilyIpv6 = 23;

struct BestRoute {
  bool ok = false;
  std::uint32_t error = 0;  // when not ok
  RouteRow row;
};

// The two adapter lists the probes ask for.
enum class AdapterSet {
  kIpv4,  // IPv4 adapters only (AF_INET, 0x1C)
  kAll,   // every adapter (AF_UNSPEC, 0x10C)
};

}  // namespace corvane::net
