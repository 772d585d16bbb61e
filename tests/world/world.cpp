/*
 * Gives world tests their views of the shared end-to-end world: the world folder and its logs,
 * plain or SOCKS5 HTTP GETs made from this process, a client configuration text, and snapshots of
 * the network state with a diff that ignores chosen routes. A test takes a Snapshot before acting
 * and another after. SnapshotDiff compares the two section by section as sorted line sets.
 * WaitUntil polls until the state settles. Network tables come from the Linux helper through
 * LinuxDo; DNS, temp folders and any extra files are read directly.
 */
#include "tests/world/world.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/os/folders.h"
#include "tests/standins/linux_side.h"
#include "tests/standins/standin_os.h"
#include "tests/support/test_support.h"

namespace corvane::world {

namespace fs = std::filesystem;

// Only the exact value "1" counts; an unset or other value means the tests skip.
bool InWorld() { return os::GetEnv("CORVANE_WORLD").value_or("") == "1"; }

// The runner passes the folder in Unix form; FromUnixPath turns it into this platform's path form.
fs::path Dir() { return testing::FromUnixPath(os::GetEnv("CORVANE_WORLD_DIR").value_or("")); }
fs::path DnsFile() { return Dir() / "dns"; }
fs::path RelayLog() { return Dir() / "relay.log"; }
fs::path HttpLog() { return Dir() / "http.log"; }

namespace {
// A missing file gives an empty list rather than an error, so logs not yet written read as "no
// lines".
std::vector<std::string> LinesOf(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  return testing::SplitLines(testing::ReadFileBytes(path));
}
}  // namespace

std::vector<std::string> RelayLines() { return LinesOf(RelayLog()); }
std::vector<std::string> HttpLines() { return LinesOf(HttpLog()); }

namespace {

// SOCKS5 CONNECT (no authentication) to a dotted IPv4 address over `s`.
bool SocksConnect(standin::Socket s, const std::string& address, int port) {
  // Parses the four octets; input that is not dotted IPv4, such as a host name, fails before
  // anything is sent.
  unsigned a[4];
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4) return false;
  // Greeting: version 5, one method offered, method 0 (no authentication). The proxy must answer
  // 5, 0.
  const char hello[3] = {5, 1, 0};
  char answer[10];
  if (!standin::SendAll(s, hello, 3) || !standin::RecvExact(s, answer, 2) || answer[0] != 5 || answer[1] != 0) return false;
  // CONNECT request: version 5, command 1, reserved 0, address type 1 (IPv4), four octets, then
  // the port high byte first. Port 80 gives 0x00, 0x50.
  const char request[10] = {5, 1, 0, 1, static_cast<char>(a[0]), static_cast<char>(a[1]), static_cast<char>(a[2]),
                            static_cast<char>(a[3]), static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  // Reads a 10-byte reply, the size of an IPv4 bound-address answer; its second byte 0 means the
  // proxy connected.
  return standin::SendAll(s, request, 10) && standin::RecvExact(s, answer, 10) && answer[1] == 0;
}

// With socksPort > 0 the TCP connection goes to the local proxy and the target is reached through
// SocksConnect; otherwise it goes straight to address:port. Every failure returns with ok false
// and a short reason in error.
HttpResult Get(const std::string& address, int port, const std::string& path, int timeoutMs, int socksPort) {
  standin::NetInit();
  HttpResult result;
  const standin::Socket s = socksPort > 0 ? standin::ConnectTcpWithin("127.0.0.1", socksPort, timeoutMs)
                                          : standin::ConnectTcpWithin(address, port, timeoutMs);
  if (s == standin::kNoSocket) {
    result.error = "connect failed";
    return result;
  }
  // Each later send and receive is bounded by timeoutMs, so a stalled peer ends the read loop
  // instead of hanging the test.
  standin::SetIoTimeout(s, timeoutMs);
  if (socksPort > 0 && !SocksConnect(s, address, port)) {
    standin::CloseSocket(s);
    result.error = "SOCKS connect refused";
    return result;
  }
  // "Connection: close" makes the server end the stream after the response, and that end is what
  // stops the read loop.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (standin::SendAll(s, request.data(), request.size())) {
    char buffer[16384];
    while (const std::size_t n = standin::RecvSome(s, buffer, sizeof buffer)) reply.append(buffer, n);
  }
  standin::CloseSocket(s);
  const auto headEnd = reply.find("\r\n\r\n");
  // Needs an HTTP/1.1 status line and a blank line that ends the header block.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
    result.error = reply.empty() ? "no response" : "malformed response";
    return result;
  }
  // The status code starts right after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  result.status = std::atoi(reply.c_str() + 9);
  result.body = reply.substr(headEnd + 4);
  // The body is whole only when a Content-Length header within the head matches its size. A
  // 300000-byte body with "Content-Length: 300000" passes. A missing header, or one that only
  // appears in the body, counts as cut short.
  const auto length = reply.find("Content-Length: ");
  if (length == std::string::npos || length > headEnd ||
      std::strtoul(reply.c_str() + length + 16, nullptr, 10) != result.body.size()) {
    result.error = "response cut short (" + std::to_string(result.body.size()) + " body bytes)";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace

HttpResult HttpGet(const std::string& address, int port, const std::string& path, int timeoutMs) {
  return Get(address, port, path, timeoutMs, 0);
}

HttpResult HttpGetViaSocks(int socksPort, const std::string& address, int port, const std::string& path, int timeoutMs) {
  return Get(address, port, path, timeoutMs, socksPort);
}

// Subnets are joined as JSON strings: {"a", "b"} becomes "a", "b". Values are pasted in without
// escaping, so callers pass plain addresses and names.
std::string VlessConfig(int socksPort, int apiPort, const std::vector<std::string>& bypassSubnets, const std::string& server) {
  std::string subnets;
  for (const auto& s : bypassSubnets) subnets += (subnets.empty() ? "\"" : ", \"") + s + "\"";
  // Inbound ports and the server address come from the arguments, and the outbound port from
  // kServerPort. The routing sends the api inbound to the api tag and private addresses to the
  // direct outbound.
  return R"({
  "log": {"loglevel": "warning"},
  "dns": {"servers": ["8.8.8.8", "1.1.1.1"]},
  "policy": {"levels": {"0": {"statsUserUplink": true, "statsUserDownlink": true}}},
  "inbounds": [
    {"port": )" + std::to_string(socksPort) + R"(, "listen": "127.0.0.1", "protocol": "socks", "tag": "socks-in",
     "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}},
    {"port": )" + std::to_string(apiPort) + R"(, "listen": "127.0.0.1", "protocol": "dokodemo-door", "tag": "api",
     "settings": {"address": "127.0.0.1"}}
  ],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy",
     "settings": {"vnext": [{"address": ")" + server + R"(", "port": )" + std::to_string(kServerPort) + R"(,
                  "users": [{"id": "0c4b5e8a-7d3f-4a8e-9b1c-2f6d8e0a1b3c", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"serverName": "www.corvane.test", "fingerprint": "chrome",
                                            "publicKey": "b2Rkc2VlZHNmb3J0aGVzdGFuZGlud29ybGQxMjM0NTY", "shortId": "6ba85179"}}},
    {"protocol": "freedom", "tag": "direct"},
    {"protocol": "blackhole", "tag": "block"}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch",
              "rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"},
                        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]},
  "stats": {},
  "api": {"tag": "api", "services": ["StatsService"]},
  "corvaneMeta": {"panelHost": ")" + std::string(kPanelName) + R"(", "bypassSubnets": [)" + subnets + R"(]}
}
)";
}

namespace {

void Sorted(std::vector<std::string>& lines) { std::sort(lines.begin(), lines.end()); }

// A missing folder adds nothing. Each file is named by its label and its path relative to root
// with forward slashes, for example "tessarine_vpn/vpn_config_1.json". An iterator error ends the
// walk quietly.
void ListFiles(const fs::path& root, const std::string& label, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(label + "/" + fs::relative(it->path(), root, ec).generic_string());
}

}  // namespace

// Success is the helper's exit code 0; its output is ignored.
bool DeleteLink(const std::string& name) { return standin::LinuxDo({"link-delete", name}).code == 0; }

// The helper's "query" output is a series of "[name]" headers, each followed by that section's
// lines.
Snapshot TakeSnapshot(const std::vector<fs::path>& extraFiles) {
  Snapshot snap;
  const standin::LinuxReply tables = standin::LinuxDo({"query"});
  std::string current;
  for (const auto& line : testing::SplitLines(tables.output)) {
    // A header needs at least one character between the brackets, so "[]" is not one.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      // Creates the section even if no lines follow, so an empty table still appears as a section.
      snap.sections[current];
    } else if (!current.empty() && !line.empty()) {
      snap.sections[current].push_back(line);
    }
  }
  // A failed query adds one "errors" entry holding the whole output, which makes this snapshot
  // differ from any other.
  if (tables.code != 0) snap.sections["errors"].push_back("tables: " + tables.output);
  // Read directly from the world's DNS file; this replaces any "dns" section the helper sent.
  snap.sections["dns"] = LinesOf(DnsFile());
  // A reference into the map stays valid while other sections are added later.
  auto& temp = snap.sections["temp"];
  // The service's own temporary folder as well as the account's.
  for (const char* folder : {"tessarine_vpn", "tessarine"}) {
    ListFiles(os::TempDir() / folder, folder, temp);
    ListFiles(os::ProgramDataDir() / "Corvane" / "temp" / folder, std::string("service ") + folder, temp);
  }
  for (const auto& file : extraFiles) {
    std::error_code ec;
    // A missing file is recorded as "(absent)", so a file appearing or vanishing shows up as a
    // difference.
    snap.sections["file " + file.generic_string()] =
        fs::exists(file, ec) ? testing::SplitLines(testing::ReadFileBytes(file)) : std::vector<std::string>{"(absent)"};
  }
  // Sorted sections let SnapshotDiff use set differences.
  for (auto& [name, lines] : snap.sections) Sorted(lines);
  return snap;
}

std::string SnapshotDiff(const Snapshot& before, const Snapshot& after, const SnapshotExcept& except) {
  auto keep = [&](const std::string& section, const std::string& line) {
    if (section != "routes") return true;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "unicast" || first == "local" || first == "broadcast") words >> first;  // a route type comes first
    return std::find(except.routes.begin(), except.routes.end(), first) == except.routes.end();
  };
  // Covers every section on either side; a section one side lacks is compared as empty.
  std::map<std::string, bool> names;
  for (const auto& [name, lines] : before.sections) names[name] = true;
  for (const auto& [name, lines] : after.sections) names[name] = true;
  std::string out;
  for (const auto& [name, unused] : names) {
    static const std::vector<std::string> kNone;
    // Works on sorted copies, because hand-built snapshots need not be sorted and set_difference
    // needs sorted input.
    auto a = before.sections.count(name) ? before.sections.at(name) : kNone;
    auto b = after.sections.count(name) ? after.sections.at(name) : kNone;
    Sorted(a);
    Sorted(b);
    std::vector<std::string> gone, added;
    if (name == "errors") {  // a snapshot that could not be taken never compares equal
      for (const auto& l : a) out += "errors: before: " + l + "\n";
      for (const auto& l : b) out += "errors: after: " + l + "\n";
      continue;
    }
    // These are multiset differences: a line present twice before and once after is reported as
    // one "-".
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    // For each section, gone lines come before added ones, and sections come in name order.
    for (const auto& l : gone)
      if (keep(name, l)) out += name + ": - " + l + "\n";
    for (const auto& l : added)
      if (keep(name, l)) out += name + ": + " + l + "\n";
  }
  return out;
}

// Checks the condition before the deadline, so even ms = 0 tries once, and a condition that holds
// at the last check still counts.
bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::world
