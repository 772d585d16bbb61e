#include "tests/standins/linux_ops.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/standins/standin_os.h"

namespace standin::linux_ops {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Interface names and addresses as the commands use them; anything else is refused.
bool NameToken(const std::string& s) {
  // Accepts 1 to 15 characters from letters, digits, '_', '-' and '.'. For example, "eth0" passes,
  // while "" or "a b" is refused.
  return !s.empty() && s.size() < 16 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}
bool AddressToken(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  return !s.empty() && s.find_first_not_of("0123456789./") == std::string::npos &&
         std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) >= 4 && a < 256 && b < 256 && c < 256 && d < 256;
}

// An IPv6 address or prefix ("2001:db8::2", "::/1", "fd00:85::2/64").
bool Address6Token(const std::string& s) {
  // This is a character check only: a colon plus hex digits, ':', '.' and '/'. Whether the address
  // is well formed is left to ip.
  return !s.empty() && s.size() < 48 && s.find(':') != std::string::npos &&
         s.find_first_not_of("0123456789abcdefABCDEF:./") == std::string::npos;
}

int PrefixOfMask(const std::string& mask) {
  unsigned parts[4] = {};
  if (std::sscanf(mask.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) return -1;
  int bits = 0;
  for (unsigned part : parts)
    for (int b = 7; b >= 0; --b) bits += (part >> b) & 1u;
  return bits;
}

void CloseInheritedFds() {
  // Runs in a forked child before exec, so the new program keeps only descriptors 0 to 2 below
  // 1024.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
}

// An interface counts as existing when "ip link show dev NAME" exits 0.
bool DeviceExists(const std::string& name) { return Run({"ip", "link", "show", "dev", name}) == 0; }

// --- DNS file: one line per interface, "NAME ADDR ADDR...", no line when the list is empty.
using DnsTable = std::map<std::string, std::vector<std::string>>;

DnsTable ReadDns(const std::string& file) {
  DnsTable table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, address;
    // Blank lines are skipped. A name with no addresses after it creates no entry, because only
    // push_back touches the map.
    if (!(words >> name)) continue;
    while (words >> address) table[name].push_back(address);
  }
  return table;
}

void WriteDns(const std::string& file, const DnsTable& table) {
  std::ofstream out(file, std::ios::trunc);
  for (const auto& [name, servers] : table) {
    // The file is rewritten whole each time, and interfaces whose list has become empty are left
    // out.
    if (servers.empty()) continue;
    out << name;
    for (const auto& s : servers) out << ' ' << s;
    out << '\n';
  }
}

}  // namespace

int Run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2] = {-1, -1};
  // The pipe is made only when output is wanted. 127 is the same code the child returns when exec
  // fails.
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) return 127;
  // Nothing is allocated after fork: the caller may have other threads (a test program).
  std::vector<char*> args;
  // The pointers point into argv's strings, which live until Run returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (output) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    return 127;
  }
  if (pid == 0) {
    // stdin and stderr go to /dev/null and stdout to the pipe or to /dev/null, so the command
    // never reads the caller's input and its diagnostics are dropped.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(output ? fds[1] : null, 1);
    ::dup2(null, 2);
    CloseInheritedFds();
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (output) {
    ::close(fds[1]);
    char buffer[4096];
    // Drains the pipe before waitpid so that a child writing a lot cannot block on a full pipe.
    // Reading stops at end of file or on any error but EINTR.
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The child's exit code passes through as is, so ip exiting with 2 returns 2. A child ended by a
  // signal gives 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// interface ipv6 add|delete address IFNAME ADDRESS[/N], interface ipv6 add route PREFIX IFNAME
// [NEXTHOP] [metric=N], interface ipv6 delete route PREFIX IFNAME.
int ApplyNetsh6(const std::vector<std::string>& words, std::map<std::string, std::string>& options) {
  // Missing positional words read as empty, so the token checks below reject them.
  auto at = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string verb = Lower(at(2)), object = Lower(at(3));
  if (object == "address") {
    // A named option takes precedence over the positional word at the same place.
    const std::string name = options.count("interface") ? options["interface"] : at(4);
    if (!NameToken(name)) return 1;
    std::string address = options.count("address") ? options["address"] : at(5);
    if (!Address6Token(address)) return 1;
    if (verb == "add") {
      // A bare address is added as /64. nodad skips duplicate address detection so the address can
      // be used at once.
      if (address.find('/') == std::string::npos) address += "/64";
      return Run({"ip", "-6", "addr", "add", address, "dev", name, "nodad"}) == 0 ? 0 : 1;
    }
    if (verb != "delete") return 1;
    // Windows deletes by the address alone; Linux wants its prefix length too.
    std::string shown;
    // Finds the prefix length to delete with. For example, "fd00:85::2" matches the
    // "fd00:85::2/64" field of the listing, and that value is deleted. No match gives 1.
    Run({"ip", "-6", "-o", "addr", "show", "dev", name}, &shown);
    const std::string bare = address.substr(0, address.find('/'));
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, dev, family, value;
      if (fields >> index >> dev >> family >> value && value.substr(0, value.find('/')) == bare)
        return Run({"ip", "-6", "addr", "del", value, "dev", name}) == 0 ? 0 : 1;
    }
    return 1;
  }
  if (object != "route") return 1;
  const std::string prefix = options.count("prefix") ? options["prefix"] : at(4);
  const std::string device = options.count("interface") ? options["interface"] : at(5);
  if (!Address6Token(prefix) || !NameToken(device)) return 1;
  if (verb == "add") {
    const std::string hop = options.count("nexthop") ? options["nexthop"] : at(6);
    // The metric defaults to "1" and must consist of digits only.
    const std::string metric = options.count("metric") ? options["metric"] : "1";
    if ((!hop.empty() && !Address6Token(hop)) || metric.empty() || metric.find_first_not_of("0123456789") != std::string::npos)
      return 1;
    std::vector<std::string> command = {"ip", "-6", "route", "add", prefix};
    if (!hop.empty()) command.insert(command.end(), {"via", hop});
    command.insert(command.end(), {"dev", device, "metric", metric});
    return Run(command) == 0 ? 0 : 1;
  }
  if (verb != "delete") return 1;
  int removed = 0;
  while (removed < 64 && Run({"ip", "-6", "route", "del", prefix, "dev", device}) == 0) ++removed;
  return removed > 0 ? 0 : 1;
}

int ApplyNetsh(const std::vector<std::string>& args, const std::string& dnsFile) {
  // Positional words (lower case) and key=value options (keys lower case).
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  for (const auto& a : args) {
    // Keys are lower-cased while values and words keep their case. A repeated key keeps its last
    // value.
    const auto eq = a.find('=');
    if (eq == std::string::npos) words.push_back(a);
    else options[Lower(a.substr(0, eq))] = a.substr(eq + 1);
  }
  auto word = [&](std::size_t i) { return i < words.size() ? Lower(words[i]) : std::string(); };
  auto raw = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  auto option = [&](const char* key) { return options.count(key) ? options[key] : std::string(); };
  if (word(0) != "interface") return 1;

  // interface set interface name=X admin=ENABLED|DISABLED
  if (word(1) == "set" && word(2) == "interface") {
    const std::string name = option("name");
    const std::string admin = Lower(option("admin"));
    if (!NameToken(name) || (admin != "enabled" && admin != "disabled")) return 1;
    return Run({"ip", "link", "set", "dev", name, admin == "enabled" ? "up" : "down"}) == 0 ? 0 : 1;
  }
  const std::string family = word(1);
  if (family == "ipv6") return ApplyNetsh6(words, options);
  if (family != "ip" && family != "ipv4") return 1;
  const std::string verb = word(2), object = word(3);

  // interface ip set address name=X source=static addr=A mask=M [gateway=none]
  if (verb == "set" && object == "address") {
    const std::string name = option("name"), addr = option("addr"), mask = option("mask");
    const int prefix = PrefixOfMask(mask);
    // Only source=static is accepted. A mask that does not parse gives -1 and is refused here.
    if (!NameToken(name) || !AddressToken(addr) || prefix < 0 || Lower(option("source")) != "static") return 1;
    // Flushing first means the interface ends up with only the new IPv4 address.
    if (Run({"ip", "-4", "addr", "flush", "dev", name}) != 0) return 1;
    return Run({"ip", "addr", "add", addr + "/" + std::to_string(prefix), "dev", name}) == 0 ? 0 : 1;
  }
  // interface ipv4 set interface interface=X metric=N: Linux has no interface metric; the
  // adapter must exist, as on Windows.
  if (verb == "set" && object == "interface") {
    const std::string name = option("interface").empty() ? option("name") : option("interface");
    return NameToken(name) && DeviceExists(name) ? 0 : 1;
  }
  // interface ip add route PREFIX IFNAME NEXTHOP [metric=N]
  if (verb == "add" && object == "route") {
    // Each named option overrides the positional word at the same place; the metric defaults to
    // "1".
    const std::string prefix = option("prefix").empty() ? raw(4) : option("prefix");
    const std::string name = option("interface").empty() ? raw(5) : option("interface");
    const std::string hop = option("nexthop").empty() ? raw(6) : option("nexthop");
    const std::string metric = option("metric").empty() ? "1" : option("metric");
    if (!AddressToken(prefix) || !NameToken(name) || !AddressToken(hop) || metric.find_first_not_of("0123456789") != std::string::npos)
      return 1;
    return Run({"ip", "route", "add", prefix, "via", hop, "dev", name, "metric", metric}) == 0 ? 0 : 1;
  }
  // interface ip delete route PREFIX IFNAME [NEXTHOP]: every such route of the interface
  if (verb == "delete" && object == "route") {
    const std::string prefix = option("prefix").empty() ? raw(4) : option("prefix");
    const std::string name = option("interface").empty() ? raw(5) : option("interface");
    if (!AddressToken(prefix) || !NameToken(name)) return 1;
    int removed = 0;
    while (removed < 64 && Run({"ip", "route", "del", prefix, "dev", name}) == 0) ++removed;
    return removed > 0 ? 0 : 1;
  }
  // DNS servers of an interface, kept in the world's DNS file.
  if (object == "dns" || object == "dnsservers") {
    const std::string name = option("name");
    if (!NameToken(name)) return 1;
    // Without a file name the table starts empty and is never written, so the request is checked
    // but nothing is kept.
    DnsTable table = dnsFile.empty() ? DnsTable{} : ReadDns(dnsFile);
    // operator[] creates an empty list for a new name; WriteDns leaves empty lists out.
    auto& servers = table[name];
    if (verb == "set") {
      std::string address = option("addr");
      // The address comes from addr= or else from the first positional word, from the fifth
      // onward, that parses as IPv4.
      for (std::size_t i = 4; address.empty() && i < words.size(); ++i)
        if (AddressToken(words[i])) address = words[i];
      if (!DeviceExists(name)) return 1;
      servers.clear();
      // A DHCP request, given as source=dhcp or as the fifth word, leaves the list empty.
      if (Lower(option("source")) != "dhcp" && word(4) != "dhcp") {
        if (!AddressToken(address)) return 1;
        servers.push_back(address);
      }
    } else if (verb == "add") {
      std::string address = option("addr");
      for (std::size_t i = 4; address.empty() && i < words.size(); ++i)
        if (AddressToken(words[i])) address = words[i];
      if (!AddressToken(address) || !DeviceExists(name)) return 1;
      // Adding an address that is already listed fails with 1.
      if (std::find(servers.begin(), servers.end(), address) != servers.end()) return 1;
      const int index = std::atoi(option("index").c_str());
      // index is 1-based and clamped to the list end. With two servers, index=1 inserts at the
      // front and index=5 appends; a missing or 0 index also appends.
      const std::size_t at = index >= 1 ? std::min<std::size_t>(static_cast<std::size_t>(index - 1), servers.size()) : servers.size();
      servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), address);
    } else if (verb == "delete") {
      // Also for an adapter that has gone: its servers are forgotten.
      std::string address = option("addr");
      if (address.empty()) address = raw(4);
      // "all" clears the list; any other value removes every copy of that address. Deleting an
      // address that is not listed still returns 0.
      if (Lower(address) == "all") servers.clear();
      else servers.erase(std::remove(servers.begin(), servers.end(), address), servers.end());
    } else {
      return 1;
    }
    if (!dnsFile.empty()) WriteDns(dnsFile, table);
    return 0;
  }
  return 1;
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// argv[0] of each process, reduced to its file name (Wine names Windows programs by their
// Windows path there).
std::vector<std::string> StandinProcesses() {
  static const char* const kNames[] = {"xray.exe", "tun2socks.exe", "netsh", "netsh.exe", "route", "route.exe",
                                       "taskkill", "taskkill.exe", "ipconfig", "ipconfig.exe", "corvane-linux-helper"};
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    // Entries of /proc that are not numbers give 0 and are skipped, as is this process itself.
    const long pid = std::atol(entry->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string first;
    // cmdline is NUL-separated, so the first field is argv[0]. Cutting at the last '/' or '\\'
    // handles both path styles.
    std::getline(in, first, '\0');
    const auto cut = first.find_last_of("/\\");
    const std::string name = Lower(cut == std::string::npos ? first : first.substr(cut + 1));
    for (const char* known : kNames)
      if (name == known) out.push_back(name);
  }
  ::closedir(dir);
  // Sorting makes the output independent of /proc order; duplicates stay, so each running copy is
  // listed.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string QueryTables() {
  std::string out;
  auto section = [&](const char* title, const std::vector<std::string>& lines) {
    out += std::string("[") + title + "]\n";
    for (const auto& l : lines) out += l + "\n";
  };
  std::string v4, v6;
  // A failed command leaves its text empty, and the section header is still written.
  Run({"ip", "-4", "route", "show", "table", "all"}, &v4);
  Run({"ip", "-6", "route", "show", "table", "all"}, &v6);
  auto routes = Lines(v4);
  for (const auto& l : Lines(v6)) routes.push_back(l);
  section("routes", routes);

  // "ip -o addr": "2: eth0    inet 192.0.2.2/24 brd ... scope global eth0\ ..." -> "eth0 inet 192.0.2.2/24"
  std::string addr;
  Run({"ip", "-o", "addr", "show"}, &addr);
  std::vector<std::string> addresses;
  for (const auto& l : Lines(addr)) {
    std::istringstream words(l);
    std::string index, dev, family, address;
    if (words >> index >> dev >> family >> address) addresses.push_back(dev + " " + family + " " + address);
  }
  section("addresses", addresses);

  // "ip -o link": "5: Corvane: <POINTOPOINT,UP,LOWER_UP> mtu ..." -> "Corvane up"
  std::string link;
  Run({"ip", "-o", "link", "show"}, &link);
  std::vector<std::string> links;
  for (const auto& l : Lines(link)) {
    std::istringstream words(l);
    std::string index, dev, flags;
    if (!(words >> index >> dev >> flags)) continue;
    // The device field ends in ':' and may carry "@parent", so it is cut at the first of those
    // characters.
    dev = dev.substr(0, dev.find_first_of(":@"));
    // UP must be a whole flag, first in the list or after a comma. "<POINTOPOINT,UP,LOWER_UP>"
    // reads as up, while "<BROADCAST,MULTICAST,LOWER_UP>" reads as down.
    const bool up = flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
    links.push_back(dev + (up ? " up" : " down"));
  }
  section("links", links);

  std::string rules;
  Run({"iptables", "-t", "nat", "-S", "OUTPUT"}, &rules);
  auto redirects = Lines(rules);
  std::string rules6;
  Run({"ip6tables", "-S", "OUTPUT"}, &rules6);
  // IPv6 rules are prefixed so the two families can be told apart in one section.
  for (const auto& l : Lines(rules6)) redirects.push_back("ip6 " + l);
  section("redirects", redirects);
  section("processes", StandinProcesses());
  return out;
}

// --- carrying ---------------------------------------------------------------------

namespace {

void Pump(Socket from, Socket to) {
  char buffer[16384];
  for (;;) {
    const std::size_t n = RecvSome(from, buffer, sizeof buffer);
    if (n == 0 || !SendAll(to, buffer, n)) break;
  }
  ShutdownSend(to);
}

void Carry(Socket client, int socksPort, int ownPort) {
  sockaddr_in original = {};
  socklen_t size = sizeof original;
  Socket upstream = kNoSocket;
  do {
    // Asks the kernel for the destination the connection had before the REDIRECT rule sent it
    // here. Only an IPv4 sockaddr_in is read.
    if (::getsockopt(static_cast<int>(client), SOL_IP, SO_ORIGINAL_DST, &original, &size) != 0) break;
    // A connection made straight to the listener has no other destination.
    if (original.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(original.sin_port) == ownPort) break;
    upstream = ConnectTcp("127.0.0.1", socksPort);
    if (upstream == kNoSocket) break;
    // SOCKS5 greeting offering only the no-authentication method; the proxy must answer version 5
    // with method 0.
    unsigned char hello[3] = {5, 1, 0}, answer[2];
    if (!SendAll(upstream, reinterpret_cast<char*>(hello), 3) || !RecvExact(upstream, reinterpret_cast<char*>(answer), 2) ||
        answer[0] != 5 || answer[1] != 0)
      break;
    unsigned char request[10] = {5, 1, 0, 1};
    // The address and port are copied as getsockopt gave them, already in network byte order as
    // the request needs.
    std::memcpy(request + 4, &original.sin_addr, 4);
    std::memcpy(request + 8, &original.sin_port, 2);
    unsigned char reply[10];
    // Exactly 10 bytes are read, the size of a reply carrying an IPv4 bound address. A nonzero
    // second byte means the proxy refused.
    if (!SendAll(upstream, reinterpret_cast<char*>(request), 10) || !RecvExact(upstream, reinterpret_cast<char*>(reply), 10) ||
        reply[1] != 0)
      break;
    // Each direction runs its own pump, which half-closes its target at end of file. The join
    // keeps both sockets open until both directions have ended.
    std::thread up(Pump, client, upstream);
    Pump(upstream, client);
    up.join();
  } while (false);
  // Every break in the block above lands here, so both sockets are closed on every path.
  CloseSocket(upstream);
  CloseSocket(client);
}

}  // namespace

std::string StartCarrier(const std::string& device, int socksPort) {
  if (!NameToken(device) || socksPort <= 0 || socksPort > 65535) return "bad device or port";
  // Port 0 lets the kernel choose a free port, which LocalPort reads back for the rule.
  const Socket listener = ListenTcp("127.0.0.1", 0);
  if (listener == kNoSocket) return "cannot listen on the loopback";
  const std::string port = std::to_string(LocalPort(listener));
  // Redirects every TCP connection leaving the device to the listener's port.
  if (Run({"iptables", "-t", "nat", "-A", "OUTPUT", "-o", device, "-p", "tcp", "-j", "REDIRECT", "--to-ports", port}) != 0) {
    CloseSocket(listener);
    return "cannot add the redirect rule (iptables)";
  }
  // IPv6 is not carried: a connection that enters the device is refused at once, so the
  // program falls back to IPv4 as it would over a Wintun adapter without an IPv6 stack.
  // Without ip6tables (or IPv6) it only goes unanswered.
  Run({"ip6tables", "-A", "OUTPUT", "-o", device, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
  // The guard waits for the end of a pipe that only this process holds, then removes the
  // rules: so they go when this process ends, also when it is killed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t guard = ::fork();
  if (guard == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(fds[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    CloseInheritedFds();
    ::execl("/bin/sh", "sh", "-c",
            "cat >/dev/null; ip6tables -D OUTPUT -o \"$1\" -p tcp -j REJECT --reject-with tcp-reset 2>/dev/null; "
            "exec iptables -t nat -D OUTPUT -o \"$1\" -p tcp -j REDIRECT --to-ports \"$2\"", "sh",
            device.c_str(), port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  // If the fork fails, both rules are removed again before reporting it.
  if (guard < 0) {
    ::close(fds[1]);
    Run({"iptables", "-t", "nat", "-D", "OUTPUT", "-o", device, "-p", "tcp", "-j", "REDIRECT", "--to-ports", port});
    Run({"ip6tables", "-D", "OUTPUT", "-o", device, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
    return "fork failed";
  }
  // fds[1] stays open, unused, for the life of the process.
  const int ownPort = LocalPort(listener);
  // The accept loop runs detached for the life of the process, and each connection gets its own
  // detached thread.
  std::thread([listener, socksPort, ownPort] {
    for (;;) {
      const Socket client = AcceptTcp(listener);
      if (client == kNoSocket) return;
      std::thread(Carry, client, socksPort, ownPort).detach();
    }
  }).detach();
  return "";
}

}  // namespace standin::linux_ops
