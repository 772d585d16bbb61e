// The stand-in target answers from the real Linux stack of the calling process's network
// namespace: interfaces by if_nameindex and getifaddrs, routes from /proc/net, the best
// route by asking the kernel (netlink) which FIB entry it would use.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/net/net_probe_env.h"
#include "core/os/fd_posix.h"

namespace corvane::net {
namespace {

// /proc/net/route holds addresses as the bytes in memory order, printed in hex.
std::uint32_t FromProcHex(const std::string& hex) {
  return ntohl(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
}

}  // namespace

// Linux has no per-interface switch for IPv4, so both lists hold every interface.
std::optional<std::vector<AdapterRow>> SystemNetProbeEnv::Adapters(AdapterSet /*set*/) const {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return std::nullopt;
  std::vector<AdapterRow> rows;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    rows.push_back(AdapterRow{n->if_name, n->if_index, {}});
  }
  if_freenameindex(names);
  std::sort(rows.begin(), rows.end(),
            [](const AdapterRow& a, const AdapterRow& b) { return a.ifIndex < b.ifIndex; });

  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    for (AdapterRow& row : rows) {
      if (row.friendlyName == a->ifa_name) row.ipv4Addresses.push_back(ntohl(in->sin_addr.s_addr));
    }
  }
  freeifaddrs(list);
  return rows;
}

// The Linux route priority is taken as the first metric as it stands. Rows are sorted by
// destination and mask and otherwise keep the kernel's order (lower metric first, then the
// older route): the order Wine's GetIpForwardTable gives over the same stack.
RouteTable SystemNetProbeEnv::Ipv4Routes() const {
  RouteTable table;
  std::ifstream in("/proc/net/route");
  if (!in) return table;  // kSizeFailed
  std::string line;
  if (!std::getline(in, line)) {
    table.status = TableRead::kReadFailed;
    return table;
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long routeFlags = std::stoul(flags, nullptr, 16);
    if ((routeFlags & RTF_UP) == 0 || (routeFlags & RTF_REJECT) != 0) continue;
    RouteRow row;
    row.destination = FromProcHex(dest);
    row.mask = FromProcHex(mask);
    row.nextHop = FromProcHex(gateway);
    row.ifIndex = if_nametoindex(iface.c_str());
    row.metric = static_cast<std::uint32_t>(std::stoul(metric));
    table.rows.push_back(row);
  }
  std::stable_sort(table.rows.begin(), table.rows.end(), [](const RouteRow& a, const RouteRow& b) {
    return std::tie(a.destination, a.mask) < std::tie(b.destination, b.mask);
  });
  table.status = TableRead::kOk;
  return table;
}

std::optional<std::vector<Ipv6RouteRow>> SystemNetProbeEnv::Ipv6Routes() const {
  std::ifstream in("/proc/net/ipv6_route");
  if (!in) return std::nullopt;
  std::vector<Ipv6RouteRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dest, prefix, src, srcPrefix, nextHop, metric, refcnt, use, flags;
    if (!(fields >> dest >> prefix >> src >> srcPrefix >> nextHop >> metric >> refcnt >> use >> flags)) {
      continue;
    }
    // The kernel keeps an unreachable ::/0 on lo; Windows lists no such route.
    if ((std::stoul(flags, nullptr, 16) & RTF_REJECT) != 0) continue;
    rows.push_back(Ipv6RouteRow{kFamilyIpv6, static_cast<int>(std::stoul(prefix, nullptr, 16))});
  }
  return rows;
}

BestRoute SystemNetProbeEnv::BestRouteTo(std::uint32_t destination) const {
  BestRoute result;
  os::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 32;
  request.route.rtm_flags = RTM_F_FIB_MATCH;  // the table entry, with its priority
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                              NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = RTA_LENGTH(sizeof(std::uint32_t));
  const std::uint32_t wire = htonl(destination);
  std::memcpy(RTA_DATA(attribute), &wire, sizeof wire);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + attribute->rta_len;

  if (::send(sock.get(), &request, request.header.nlmsg_len, 0) < 0) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = ::recv(sock.get(), reply, sizeof reply, 0);
  if (got < 0) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  int length = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      result.error = static_cast<std::uint32_t>(-error->error);
      return result;
    }
    if (header->nlmsg_type != RTM_NEWROUTE) continue;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
    result.row.mask = route->rtm_dst_len == 0 ? 0 : (0xFFFFFFFFu << (32 - route->rtm_dst_len));
    for (auto* a = RTM_RTA(route); RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
      std::uint32_t value = 0;
      if (RTA_PAYLOAD(a) >= sizeof value) std::memcpy(&value, RTA_DATA(a), sizeof value);
      switch (a->rta_type) {
        case RTA_DST: result.row.destination = ntohl(value); break;
        case RTA_GATEWAY: result.row.nextHop = ntohl(value); break;
        case RTA_OIF: result.row.ifIndex = value; break;
        case RTA_PRIORITY: result.row.metric = value; break;
        default: break;
      }
    }
    result.ok = true;
    return result;
  }
  result.error = EPROTO;
  return result;
}

std::optional<std::string> SystemNetProbeEnv::RunIpconfig() const {
  FILE* pipe = ::popen("ipconfig", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace corvane::net
