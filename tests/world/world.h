#pragma once
// The end-to-end world seen from a test program that tests/world/run_in_world.sh started
// (see README.md there). Use it together with StandinWorld, which puts the stand-ins on PATH.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/standins/standin_world.h"
#include "tests/world/world_facts.h"

namespace corvane::world {

// True inside a world (CORVANE_WORLD=1). Tests that need one start with CORVANE_REQUIRE_WORLD().
bool InWorld();
#define CORVANE_REQUIRE_WORLD() \
  if (!::corvane::world::InWorld()) GTEST_SKIP() << "needs the end-to-end world (tests/world/run_in_world.sh)"

// The world's folder and its files, in this platform's path form.
std::filesystem::path Dir();
std::filesystem::path DnsFile();   // netsh's DNS servers: "NAME ADDR ADDR..." per adapter
std::filesystem::path RelayLog();  // "relay PEER HOST:PORT ok|fail" per connection
std::filesystem::path HttpLog();   // "http PEER GET PATH" per request
std::vector<std::string> RelayLines();
std::vector<std::string> HttpLines();

struct HttpResult {
  bool ok = false;  // a whole response arrived
  int status = 0;
  std::string body;
  std::string error;  // why not, when !ok
};
// A plain HTTP/1.1 GET over a socket from this process, each step bounded by timeoutMs.
HttpResult HttpGet(const std::string& address, int port, const std::string& path = "/", int timeoutMs = 5000);
// The same GET through a SOCKS5 inbound on 127.0.0.1:socksPort (proxy mode's road).
HttpResult HttpGetViaSocks(int socksPort, const std::string& address, int port, const std::string& path = "/",
                           int timeoutMs = 5000);

// A realistic client configuration: a SOCKS inbound (port before protocol) on socksPort, the
// "api" inbound on apiPort, a VLESS outbound to the world's server, its own dns/policy/
// routing blocks, and the meta block with the panel host and the given bypass subnets.
std::string VlessConfig(int socksPort, int apiPort, const std::vector<std::string>& bypassSubnets = {},
                        const std::string& server = kServerAddress);

// What a user would check, one sorted list of lines per section: "routes" (IPv4 and IPv6,
// every table), "addresses", "links", "dns", "redirects" (the kernel's redirect rules),
// "processes" (stand-ins still running), "temp" (files below the temporary folders
// "tessarine_vpn" and "tessarine"), and "file <path>" for each extra file asked for
// (for example the system proxy store).
struct Snapshot {
  std::map<std::string, std::vector<std::string>> sections;
};
Snapshot TakeSnapshot(const std::vector<std::filesystem::path>& extraFiles = {});

// Routes left out of the comparison: a route line is ignored when its first word (the
// destination, e.g. "192.168.0.0/16" or "8.8.8.8") is in the list.
struct SnapshotExcept {
  std::vector<std::string> routes;
};
// Empty when equal; else one line per difference: "SECTION: - line" (gone) / "+ line" (new).
// A snapshot whose tables could not be read carries an "errors" section and never matches.
std::string SnapshotDiff(const Snapshot& before, const Snapshot& after, const SnapshotExcept& except = {});

// Removes the network device `name` of the client namespace, whoever holds it; true when done.
bool DeleteLink(const std::string& name);

// Polls `done` every 20 ms until it holds or `ms` pass.
bool WaitUntil(const std::function<bool()>& done, int ms);

}  // namespace corvane::world
