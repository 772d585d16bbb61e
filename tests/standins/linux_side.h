#pragma once
// Work that needs the Linux kernel of the network namespace the stand-ins run in: applying
// netsh/route commands, carrying TCP for tun2socks, reading the tables for a snapshot.
// The Linux build does it in-process; the Windows build (a Windows program under Wine)
// hands it to the Linux helper "corvane-linux-helper" over a loopback TCP connection.
#include <string>
#include <vector>

namespace standin {

struct LinuxReply {
  int code = 1;
  std::string output;
};

// request[0] is the verb:
//   "netsh" DNS_FILE ARG...   apply a netsh command (DNS servers kept in DNS_FILE)
//   "route" ARG...            apply a route command
//   "query"                   the namespace's tables as sectioned text (see linux_ops.h)
//   "link-delete" NAME        removes the device NAME (tests: an adapter that vanishes)
LinuxReply LinuxDo(const std::vector<std::string>& request);

// Carries TCP that leaves through DEVICE to the SOCKS5 server 127.0.0.1:socksPort for the
// life of this process. Empty on success, else the reason.
std::string LinuxCarry(const std::string& device, int socksPort);

}  // namespace standin
