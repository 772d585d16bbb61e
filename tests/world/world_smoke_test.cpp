// The world proven with the stand-ins alone: the routing commands of a tunnel session applied
// by hand, a page loaded through xray's relay, and everything undone again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/hidden_command.h"
#include "tests/standins/linux_side.h"
#include "tests/standins/standin_os.h"
#include "tests/standins/standin_world.h"
#include "tests/world/world.h"

namespace corvane {
namespace {

using namespace corvane::world;

// Quotes keep a path with spaces as one command-line argument; nothing inside the path is escaped.
std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// ASSERT_TRUE here ends only this helper, but the failure is recorded for the test.
void Launch(const std::string& commandLine, ChildProcess& child) {
  LaunchSpec launch;
  launch.commandLine = commandLine;
  unsigned long error = 0;
  ASSERT_TRUE(LaunchChild(launch, child, error)) << commandLine << ": error " << error;
}

// Takes a full snapshot on each call. Matching the name plus a space keeps "Corvane" from matching
// a longer link name.
bool LinkPresent(const std::string& name) {
  const auto snap = TakeSnapshot();
  const auto& links = snap.sections.at("links");
  return std::any_of(links.begin(), links.end(), [&](const std::string& l) { return l.rfind(name + " ", 0) == 0; });
}

// Something is listening when a TCP connect succeeds within 500 ms.
bool Listening(int port) {
  const auto s = standin::ConnectTcpWithin("127.0.0.1", port, 500);
  standin::CloseSocket(s);
  return s != standin::kNoSocket;
}

// Commands that must succeed; bare RunHiddenCommand calls elsewhere ignore the result.
void RunOk(const std::string& command) { EXPECT_TRUE(RunHiddenCommand(command, 15000, true)) << command; }

// The routing of a session, as the tunnel engine issues it once the adapter is there.
void RouteThroughTunnel() {
  RunOk("netsh interface set interface name=\"Corvane\" admin=ENABLED");
  RunOk("netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none");
  // Deleting first lets the ADD succeed even if an earlier run left the route; the delete may fail
  // when there is nothing to remove.
  RunHiddenCommand("route DELETE 198.51.100.10", 15000, false);
  // Host route to the VPN server over the physical gateway. Without it, xray's own connection
  // would enter the tunnel, as the test below shows.
  RunOk("route ADD 198.51.100.10 MASK 255.255.255.255 192.0.2.1 METRIC 1");
  RunHiddenCommand("route DELETE 8.8.8.8", 15000, false);
  RunHiddenCommand("route DELETE 1.1.1.1", 15000, false);
  RunOk("route ADD 8.8.8.8 MASK 255.255.255.255 192.0.2.1 METRIC 1");
  RunOk("route ADD 1.1.1.1 MASK 255.255.255.255 192.0.2.1 METRIC 1");
  RunHiddenCommand("route DELETE 203.0.113.20", 15000, false);
  RunOk("route ADD 203.0.113.20 MASK 255.255.255.255 192.0.2.1 METRIC 1");
  RunHiddenCommand("route DELETE 192.168.0.0", 15000, false);
  RunOk("route ADD 192.168.0.0 MASK 255.255.0.0 192.0.2.1 METRIC 1");
  RunOk("netsh interface ipv4 set interface interface=\"Corvane\" metric=1");
  // A default route over the tunnel with metric 1; it beats eth0's default at metric 5.
  RunOk("netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1");
  RunOk("netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no");
  RunOk("netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no");
}

// The cleanup of a session (after its children were stopped); failures do not matter.
void UndoRouting() {
  for (const char* command : {"netsh interface ip delete route 0.0.0.0/0 \"Corvane\"", "route DELETE 198.51.100.10",
                              "route DELETE 203.0.113.20", "route DELETE 8.8.8.8", "route DELETE 1.1.1.1",
                              "netsh interface ipv4 delete dns name=\"Corvane\" all"})
    RunHiddenCommand(command, 15000, false);
}

// Takes a baseline snapshot, proves direct access, builds a tunnel by hand, checks the relay
// carries traffic and that the server bypass matters, kills tun2socks, then undoes everything and
// compares with the baseline.
TEST(WorldSmoke, StandinsCarryAPageThroughTheRelayAndLeaveNothingBehind) {
  CORVANE_REQUIRE_WORLD();
  testing::StandinWorld standins;
  const Snapshot before = TakeSnapshot();
  // A baseline that could not be read would make every later diff fail, so the test stops here.
  ASSERT_TRUE(before.sections.count("errors") == 0) << before.sections.at("errors").front();

  // Without a tunnel the page comes straight from the server.
  HttpResult direct = HttpGet(kHttpAddress, kHttpPort);
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_EQ(direct.body, kHttpBody);
  // The HTTP server saw the client's own address, so the page came directly.
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kClientAddress + " GET /");
  EXPECT_TRUE(RelayLines().empty());

  // Two separate free loopback ports: the SOCKS inbound and the api inbound.
  const int socks = testing::FreeLoopbackPort(), api = testing::FreeLoopbackPort();
  const auto config = standins.WriteConfig("config.json", VlessConfig(socks, api, {"192.168.0.0/16"}));
  ChildProcess xray, tun2socks;
  Launch(Quoted(standins.xray()) + " -config " + Quoted(config), xray);
  // tun2socks needs the SOCKS inbound, so the test waits until xray accepts connections first.
  ASSERT_TRUE(WaitUntil([&] { return Listening(socks); }, 10000));
  Launch(Quoted(standins.tun2socks()) + " -device tun://Corvane -proxy socks5://127.0.0.1:" + std::to_string(socks) +
             " -loglevel info",
         tun2socks);
  // Routing commands name the adapter, so they must wait until its link exists.
  ASSERT_TRUE(WaitUntil([] { return LinkPresent("Corvane"); }, 10000));

  RouteThroughTunnel();
  const Snapshot during = TakeSnapshot();
  auto has = [&](const char* section, const std::string& line) {
    const auto& lines = during.sections.at(section);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Route lines end with a space, exactly as the snapshot records them.
  EXPECT_TRUE(has("routes", "default via 10.0.85.1 dev Corvane metric 1 ")) << ::testing::PrintToString(during.sections.at("routes"));
  EXPECT_TRUE(has("routes", "198.51.100.10 via 192.0.2.1 dev eth0 metric 1 "));
  EXPECT_TRUE(has("addresses", "Corvane inet 10.0.85.2/24"));
  EXPECT_TRUE(has("links", "Corvane up"));
  EXPECT_TRUE(has("processes", "xray.exe") && has("processes", "tun2socks.exe"))
      << ::testing::PrintToString(during.sections.at("processes"));
  // The DNS file holds one line per adapter: the name, then its servers in order.
  EXPECT_EQ(testing::SplitLines(testing::ReadFileBytes(DnsFile())), std::vector<std::string>{"Corvane 8.8.8.8 1.1.1.1"});

  // A 300000-byte body checks that a large transfer arrives whole through tun2socks and the relay.
  HttpResult tunneled = HttpGet(kHttpAddress, kHttpPort, "/bytes/300000");
  ASSERT_TRUE(tunneled.ok) << tunneled.error;
  EXPECT_EQ(tunneled.body, std::string(300000, 'x'));
  ASSERT_FALSE(RelayLines().empty());
  // The relay saw the client, and the HTTP server saw the VPN server's address, which proves the
  // page went through the tunnel.
  EXPECT_EQ(RelayLines().back(), std::string("relay ") + kClientAddress + " " + kHttpAddress + ":80 ok");
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kServerAddress + " GET /bytes/300000");

  // Without the server's bypass route, xray's own connection would go into the tunnel.
  RunOk("route DELETE 198.51.100.10");
  const std::size_t relayed = RelayLines().size();
  // Without the bypass the fetch fails within 3 s, and the relay logs no new connection.
  EXPECT_FALSE(HttpGet(kHttpAddress, kHttpPort, "/", 3000).ok);
  EXPECT_EQ(RelayLines().size(), relayed);
  // Restores the bypass so the rest of the test runs on a working tunnel.
  RunOk("route ADD 198.51.100.10 MASK 255.255.255.255 192.0.2.1 METRIC 1");
  EXPECT_TRUE(HttpGet(kHttpAddress, kHttpPort).ok);

  // tun2socks killed: the connection it carried breaks, and with the adapter gone the next
  // page is fetched outside the tunnel (the relay sees no more connections).
  const standin::Socket open = standin::ConnectTcpWithin(kHttpAddress, kHttpPort, 3000);
  ASSERT_NE(open, standin::kNoSocket);
  tun2socks.Terminate();
  ASSERT_TRUE(WaitUntil([] { return !LinkPresent("Corvane"); }, 10000));
  standin::SetIoTimeout(open, 3000);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  standin::SendAll(open, request.data(), request.size());
  char byte = 0;
  // RecvSome returning 0 shows the connection broke instead of answering.
  EXPECT_EQ(standin::RecvSome(open, &byte, 1), 0u) << "a killed tun2socks still carried the connection";
  standin::CloseSocket(open);
  const std::size_t relayedBeforeDirect = RelayLines().size();
  // With the adapter gone, its routes go too, so the page comes directly and the relay count stays
  // the same.
  HttpResult after = HttpGet(kHttpAddress, kHttpPort);
  EXPECT_TRUE(after.ok) << after.error;
  EXPECT_EQ(HttpLines().back(), std::string("http ") + kClientAddress + " GET /");
  EXPECT_EQ(RelayLines().size(), relayedBeforeDirect);

  // Routing is undone first, then xray is stopped, as a session's cleanup does.
  UndoRouting();
  xray.Terminate();
  // The subnet route stays, as a session leaves it; everything else is as before.
  std::string diff;
  // Polls for up to 10 s while stopped processes and routes settle; the last diff is kept for the
  // failure message.
  EXPECT_TRUE(WaitUntil([&] { return (diff = SnapshotDiff(before, TakeSnapshot(), {{"192.168.0.0/16"}})).empty(); }, 10000))
      << diff;
  // Without the exception, the remaining subnet route is exactly the one difference.
  EXPECT_EQ(SnapshotDiff(before, TakeSnapshot()), "routes: + 192.168.0.0/16 via 192.0.2.1 dev eth0 metric 1 \n");
  // Removes the subnet route so later tests start from the baseline.
  RunHiddenCommand("route DELETE 192.168.0.0", 15000, false);
}

// Xray's road follows its first outbound: through the server's relay, or straight out.
TEST(WorldSmoke, XrayRelaysThroughTheServerOfItsFirstOutbound) {
  CORVANE_REQUIRE_WORLD();
  testing::StandinWorld standins;
  // A configuration whose first outbound is freedom; its PORT placeholder is replaced per case
  // below.
  const std::string freedom = R"({"inbounds": [{"port": PORT, "listen": "127.0.0.1", "protocol": "socks", "tag": "socks-in",
    "settings": {"auth": "noauth"}}], "outbounds": [{"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole"}]})";
  struct Case {
    const char* name;
    std::string server;       // empty: the freedom configuration
    const char* destination;  // HTTP server address
    bool loads;
    const char* relayLine;  // expected last relay line when one is written, else nullptr
    const char* httpPeer;   // who the HTTP server saw, when the page loads
  };
  // A server address with no service loads nothing and logs no relay line. An unreachable
  // destination reaches the relay, which logs "fail".
  const Case cases[] = {
      {"by address", kServerAddress, kHttpAddress, true, "relay 192.0.2.2 203.0.113.10:80 ok", kServerAddress},
      {"by name", kServerName, kHttpAddress, true, "relay 192.0.2.2 203.0.113.10:80 ok", kServerAddress},
      {"server without service", kPanelAddress, kHttpAddress, false, nullptr, nullptr},
      {"unreachable destination", kServerAddress, "203.0.113.99", false, "relay 192.0.2.2 203.0.113.99:80 fail", nullptr},
      {"freedom", "", kHttpAddress, true, nullptr, kClientAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int socks = testing::FreeLoopbackPort();
    std::string text = c.server.empty() ? freedom : VlessConfig(socks, testing::FreeLoopbackPort(), {}, c.server);
    if (const auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(socks));
    // The port is part of the file name, so each case writes its own configuration.
    const auto config = standins.WriteConfig(std::string("config-") + std::to_string(socks) + ".json", text);
    ChildProcess xray;
    Launch(Quoted(standins.xray()) + " -config " + Quoted(config), xray);
    ASSERT_TRUE(WaitUntil([&] { return Listening(socks); }, 10000));
    // The relay log count before the request, so the check below counts only this case's lines.
    const std::size_t relayed = RelayLines().size();
    const HttpResult page = HttpGetViaSocks(socks, c.destination, kHttpPort, "/", 3000);
    EXPECT_EQ(page.ok, c.loads) << page.error;
    if (c.loads) {
      EXPECT_EQ(page.body, kHttpBody);
      EXPECT_EQ(HttpLines().back(), std::string("http ") + c.httpPeer + " GET /");
    }
    if (c.relayLine) {
      // Exactly one new relay line for this request.
      ASSERT_EQ(RelayLines().size(), relayed + 1);
      EXPECT_EQ(RelayLines().back(), c.relayLine);
    } else {
      EXPECT_EQ(RelayLines().size(), relayed);
    }
  }
}

TEST(WorldSmoke, NetshStillRecordsAndFailsOnDemand) {
  CORVANE_REQUIRE_WORLD();
  testing::StandinWorld standins;
  testing::ScopedEnv fail("CORVANE_STANDIN_EXIT_NETSH", std::string("1"));
  EXPECT_FALSE(RunHiddenCommand("netsh interface ipv4 delete dns name=\"Corvane\" all", 15000, false));
  const auto calls = standins.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "netsh interface ipv4 delete dns name=Corvane all");
}

// Commands a tunnel session never sends, or sends against a missing adapter, fail as netsh does.
TEST(WorldSmoke, NetshRefusesWhatItCannotApply) {
  CORVANE_REQUIRE_WORLD();
  testing::StandinWorld standins;
  for (const char* command : {"netsh interface set interface name=\"NoSuch\" admin=ENABLED",
                              "netsh interface ip set address name=\"NoSuch\" source=static addr=10.0.85.2 mask=255.255.255.0",
                              "netsh interface ip add route 0.0.0.0/0 \"NoSuch\" 10.0.85.1 metric=1",
                              "netsh interface ipv4 set dns name=\"NoSuch\" static 8.8.8.8 primary validate=no",
                              "netsh interface ipv4 set dns name=\"a;b\" static 8.8.8.8 primary validate=no",
                              "netsh interface ip add route 0.0.0.0/0 \"eth0\" 192.0.2.300 metric=1", "netsh wlan show"})
    EXPECT_FALSE(RunHiddenCommand(command, 15000, false)) << command;
  // None of the refused commands changed anything, so two snapshots in a row are equal.
  EXPECT_TRUE(SnapshotDiff(TakeSnapshot(), TakeSnapshot()).empty());
}

}  // namespace
}  // namespace corvane
