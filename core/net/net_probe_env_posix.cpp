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
#include <cstddef>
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
    AdapterRow row;
    row.friendlyName = n->if_name;
    row.ifIndex = n->if_index;
    rows.push_back(std::move(row));
  }
  if_freenameindex(names);
  std::sort(rows.begin(), rows.end(),
            [](const AdapterRow& a, const AdapterRow& b) { return a.ifIndex < b.ifIndex; });

  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Up means administratively up with a carrier: a TUN device only once its holder attached.
    const bool up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    for (AdapterRow& row : rows) {
      if (row.friendlyName == a->ifa_name && up) row.up = true;
    }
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

// Netlink messages are read by copying each header out of the byte buffer, so nothing
// depends on the buffer's alignment.
namespace {

template <typename T>
T CopyAt(const char* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// One RTM_NEWROUTE message: its route and attributes into row.
void ReadRouteMessage(const char* message, std::size_t length, RouteRow& row) {
  const std::size_t routeAt = Align4(sizeof(nlmsghdr));
  if (length < routeAt + sizeof(rtmsg)) return;
  const auto route = CopyAt<rtmsg>(message, routeAt);
  row.mask = route.rtm_dst_len == 0 ? 0 : (0xFFFFFFFFu << (32 - route.rtm_dst_len));
  for (std::size_t at = routeAt + Align4(sizeof(rtmsg)); at + sizeof(rtattr) <= length;) {
    const auto attribute = CopyAt<rtattr>(message, at);
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > length) break;
    std::uint32_t value = 0;
    if (attribute.rta_len >= sizeof(rtattr) + sizeof value) {
      value = CopyAt<std::uint32_t>(message, at + Align4(sizeof(rtattr)));
    }
    switch (attribute.rta_type) {
      case RTA_DST: row.destination = ntohl(value); break;
      case RTA_GATEWAY: row.nextHop = ntohl(value); break;
      case RTA_OIF: row.ifIndex = value; break;
      case RTA_PRIORITY: row.metric = value; break;
      default: break;
    }
    at += Align4(attribute.rta_len);
  }
}

}  // namespace

BestRoute SystemNetProbeEnv::BestRouteTo(std::uint32_t destination) const {
  BestRoute result;
  os::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  // Request: header, route message, one RTA_DST attribute.
  const std::size_t routeAt = Align4(sizeof(nlmsghdr));
  const std::size_t attributeAt = routeAt + Align4(sizeof(rtmsg));
  const std::size_t total = attributeAt + Align4(sizeof(rtattr)) + sizeof(std::uint32_t);
  char request[64] = {};
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(total);
  header.nlmsg_type = RTM_GETROUTE;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = 1;
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  route.rtm_flags = RTM_F_FIB_MATCH;  // the table entry itself, with its priority
  rtattr attribute{};
  attribute.rta_type = RTA_DST;
  attribute.rta_len = static_cast<unsigned short>(Align4(sizeof(rtattr)) + sizeof(std::uint32_t));
  const std::uint32_t wire = htonl(destination);
  std::memcpy(request, &header, sizeof header);
  std::memcpy(request + routeAt, &route, sizeof route);
  std::memcpy(request + attributeAt, &attribute, sizeof attribute);
  std::memcpy(request + attributeAt + Align4(sizeof(rtattr)), &wire, sizeof wire);

  if (::send(sock.get(), request, total, 0) < 0) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  char reply[8192];
  const ssize_t got = ::recv(sock.get(), reply, sizeof reply, 0);
  if (got < 0) {
    result.error = static_cast<std::uint32_t>(errno);
    return result;
  }
  const auto length = static_cast<std::size_t>(got);
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= length;) {
    const auto message = CopyAt<nlmsghdr>(reply, at);
    if (message.nlmsg_len < sizeof(nlmsghdr) || at + message.nlmsg_len > length) break;
    if (message.nlmsg_type == NLMSG_ERROR && message.nlmsg_len >= routeAt + sizeof(nlmsgerr)) {
      const auto error = CopyAt<nlmsgerr>(reply, at + routeAt);
      result.error = static_cast<std::uint32_t>(-error.error);
      return result;
    }
    if (message.nlmsg_type == RTM_NEWROUTE) {
      ReadRouteMessage(reply + at, message.nlmsg_len, result.row);
      result.ok = true;
      return result;
    }
    at += Align4(message.nlmsg_len);
  }
  result.error = EPROTO;
  return result;
}

std::optional<std::string> SystemNetProbeEnv::RunIpconfig() const {
  FILE* pipe = ::popen("ipconfig", "re");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace corvane::net
