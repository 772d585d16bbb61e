// The probes' questions answered by IP Helper.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <stdio.h>

#include <memory>
#include <vector>

#include "core/net/net_probe_env.h"
#include "core/os/text_win.h"

namespace corvane::net {
namespace {

// Deleter that hands the table from GetIpForwardTable2 back to FreeMibTable on every return path.
struct MibTableFree {
  void operator()(void* table) const noexcept { ::FreeMibTable(table); }
};

}  // namespace

std::optional<std::vector<AdapterRow>> SystemNetProbeEnv::Adapters(AdapterSet set) const {
  // kIpv4 asks for IPv4 adapters with their prefixes. kAll covers every family and adds
  // GAA_FLAG_INCLUDE_ALL_INTERFACES, so adapters with no bound address are listed too.
  const ULONG family = set == AdapterSet::kIpv4 ? AF_INET : AF_UNSPEC;
  const ULONG flags = set == AdapterSet::kIpv4
                          ? (GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST)
                          : (GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER |
                             GAA_FLAG_SKIP_MULTICAST);
  ULONG size = 0;
  // The first call has no buffer and only reports the size needed. Any other answer, such as no
  // adapters at all, is treated as an unreadable list.
  if (::GetAdaptersAddresses(family, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
    return std::nullopt;
  }
  // 8-byte aligned storage for the adapter records.
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  // If the list grows between the two calls, the second call fails and the result is again
  // nothing.
  if (::GetAdaptersAddresses(family, flags, nullptr, first, &size) != NO_ERROR) return std::nullopt;

  std::vector<AdapterRow> rows;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    AdapterRow row;
    // An adapter with no friendly name is kept with an empty name rather than skipped.
    row.friendlyName = a->FriendlyName ? os::WideToUtf8(a->FriendlyName) : std::string();
    row.ifIndex = a->IfIndex;
    row.up = a->OperStatus == IfOperStatusUp;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* address = u->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const std::uint32_t ipv4 = ntohl(reinterpret_cast<const SOCKADDR_IN*>(address)->sin_addr.s_addr);
      row.ipv4Addresses.push_back(ipv4);
      // Until duplicate detection ends the address is listed but not used for traffic.
      if (u->DadState != IpDadStatePreferred) row.ipv4Tentative.push_back(ipv4);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

RouteTable SystemNetProbeEnv::Ipv4Routes() const {
  RouteTable table;
  ULONG size = 0;
  // The size query failing leaves status at its default, kSizeFailed.
  if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return table;
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
  auto* mib = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  // TRUE makes Windows return the rows sorted, which the sorted note on RouteTable relies on.
  if (::GetIpForwardTable(mib, &size, TRUE) != NO_ERROR) {
    table.status = TableRead::kReadFailed;
    return table;
  }
  for (DWORD i = 0; i < mib->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& r = mib->table[i];
    table.rows.push_back(RouteRow{ntohl(r.dwForwardDest), ntohl(r.dwForwardMask),
                                  ntohl(r.dwForwardNextHop), r.dwForwardIfIndex, r.dwForwardMetric1});
  }
  table.status = TableRead::kOk;
  return table;
}

std::optional<std::vector<Ipv6RouteRow>> SystemNetProbeEnv::Ipv6Routes() const {
  PMIB_IPFORWARD_TABLE2 raw = nullptr;
  // GetIpForwardTable2 allocates the table itself. Taking ownership before the check frees it
  // whether or not the call succeeded.
  const DWORD result = ::GetIpForwardTable2(AF_INET6, &raw);
  std::unique_ptr<MIB_IPFORWARD_TABLE2, MibTableFree> owned(raw);
  if (result != NO_ERROR || !owned) return std::nullopt;
  std::vector<Ipv6RouteRow> rows;
  for (ULONG i = 0; i < owned->NumEntries; ++i) {
    const IP_ADDRESS_PREFIX& prefix = owned->Table[i].DestinationPrefix;
    // Only the family and prefix length are kept. A default route shows up as prefix length 0.
    rows.push_back(Ipv6RouteRow{prefix.Prefix.si_family, prefix.PrefixLength});
  }
  return rows;
}

BestRoute SystemNetProbeEnv::BestRouteTo(std::uint32_t destination) const {
  BestRoute best;
  MIB_IPFORWARDROW row{};
  // A source address of 0 lets the stack choose the source. On failure, the Windows error code is
  // passed back so the caller can log it.
  const DWORD result = ::GetBestRoute(htonl(destination), 0, &row);
  if (result != NO_ERROR) {
    best.error = result;
    return best;
  }
  best.ok = true;
  best.row = RouteRow{ntohl(row.dwForwardDest), ntohl(row.dwForwardMask), ntohl(row.dwForwardNextHop),
                      row.dwForwardIfIndex, row.dwForwardMetric1};
  return best;
}

std::optional<std::string> SystemNetProbeEnv::RunIpconfig() const {
  // The output is kept as the bytes ipconfig writes, with no conversion.
  FILE* pipe = ::_wpopen(L"ipconfig", L"r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::_pclose(pipe);
  // Only a failed start gives nothing. A process that starts and then fails still returns whatever
  // it wrote, possibly empty text.
  return output;
}

}  // namespace corvane::net
