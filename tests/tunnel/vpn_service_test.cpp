/*
 * Exercises VpnService through the SessionTest fixture: preflight asset checks, a full session's
 * exact command sequence and its two-pass teardown, unexpected ends from killed children or a
 * vanishing adapter, bypass routes following gateway changes, gate checks that must fail before
 * the default route is added, the IPv6 guard with its journal records, and configuration values
 * that must never reach a command unchecked. Most tests slice the fixture's ordered events from an
 * index taken just before the step under test, so earlier sessions do not count. WellFormed and
 * Adds classify recorded commands, and EchoServer gives a real loopback peer for the traffic test.
 */
#include "core/tunnel/vpn_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/assets/path_text.h"
#include "core/journal/session_journal.h"
#include "core/net/address_text.h"
#include "core/process/child_process.h"
#include "core/proxy/xray_runner.h"
#include "core/tunnel/session_env.h"
#include "tests/standins/standin_os.h"
#include "tests/tunnel/session_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ClientConfig;
using testing::Eventually;

// The exact netsh texts for the adapter named Corvane; tests compare recorded commands to them
// verbatim, so any change in spacing or quoting shows up as a mismatch.
const char* const kEnable = "netsh interface set interface name=\"Corvane\" admin=ENABLED";
const char* const kAddress =
    "netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none";
const char* const kMetric = "netsh interface ipv4 set interface interface=\"Corvane\" metric=1";
const char* const kDefault = "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1";
const char* const kSetDns = "netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no";
const char* const kAddDns = "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no";
const char* const kDeleteDefault = "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"";
const char* const kDeleteDns = "netsh interface ipv4 delete dns name=\"Corvane\" all";

// A command adds if it is a route ADD or any netsh command without "delete", so enabling the
// adapter or setting DNS counts as an addition too.
bool Adds(const std::string& command) {
  return command.rfind("route ADD", 0) == 0 || (command.rfind("netsh", 0) == 0 && command.find("delete") == std::string::npos);
}

// Every command is one of the fixed netsh texts, or a route command whose every value is a
// checked dotted address (or one of its keywords).
bool WellFormed(const std::string& command) {
  // The fixed netsh texts are accepted only as whole strings; everything else must be a route
  // command.
  for (const char* fixed : {kEnable, kAddress, kMetric, kDefault, kSetDns, kAddDns, kDeleteDefault, kDeleteDns})
    if (command == fixed) return true;
  if (command.rfind("route ", 0) != 0) return false;
  // Splitting starts after "route "; the last word ends at the string's end because find returns
  // npos and min clamps it to the size.
  std::size_t start = 6;
  int words = 0;
  while (start <= command.size()) {
    const std::size_t end = std::min(command.find(' ', start), command.size());
    const std::string word = command.substr(start, end - start);
    // "1" is the METRIC value and is accepted as a keyword.
    const bool keyword = word == "ADD" || word == "DELETE" || word == "MASK" || word == "METRIC" || word == "1";
    // Each other word must come back unchanged from CheckedIPv4, so any word it alters or refuses
    // fails the whole command.
    if (!keyword && CheckedIPv4(word) != word) return false;
    ++words;
    start = end + 1;
  }
  return words == 2 || words == 7;
}

class VpnServiceTest : public testing::SessionTest {};

// One loopback connection echoed back; the thread always ends with the object.
struct EchoServer {
  // Listening on port 0 lets the system pick a free port, which is read back; the thread accepts
  // one connection and echoes until RecvSome returns 0.
  EchoServer() {
    standin::NetInit();
    listener = standin::ListenTcp("127.0.0.1", 0);
    port = standin::LocalPort(listener);
    thread = std::thread([this] {
      const auto peer = standin::AcceptTcp(listener);
      char buffer[8192];
      while (std::size_t n = standin::RecvSome(peer, buffer, sizeof buffer)) standin::SendAll(peer, buffer, n);
      standin::CloseSocket(peer);
    });
  }
  ~EchoServer() {
    // Unblocks an accept that never got its connection.
    const auto poke = standin::ConnectTcp("127.0.0.1", port);
    standin::CloseSocket(poke);
    // Joining before closing the listener keeps the socket valid while the thread may still be
    // inside AcceptTcp.
    thread.join();
    standin::CloseSocket(listener);
  }
  standin::Socket listener = standin::kNoSocket;
  int port = 0;
  std::thread thread;
};

// --- preflight ---------------------------------------------------------------------------

TEST_F(VpnServiceTest, PreflightFailuresStartNothing) {
  // `remove` lists files to treat as missing; an empty errLine means no err line is checked for
  // that case.
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    std::string message;
    std::string errLine;
  };
  const std::string xrayMessage =
      "xray.exe not found. Place it in the xray folder next to corvane.exe (with geoip.dat and geosite.dat).";
  const Case cases[] = {
      {"no xray", {"xray.exe"}, xrayMessage, "Xray executable not found."},
      {"no xray, no tun2socks", {"xray.exe", "tun2socks.exe"}, xrayMessage, "Xray executable not found."},
      {"no tun2socks", {"tun2socks.exe"},
       "tun2socks.exe not found. Place it in the xray folder next to corvane.exe (with wintun.dll).",
       "Tun2Socks executable not found."},
      {"no geosite", {"geosite.dat"}, "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe.", ""},
      {"no geoip", {"geoip.dat"}, "geoip.dat / geosite.dat missing in the xray folder next to corvane.exe.", ""},
      {"no wintun", {"wintun.dll"}, "wintun.dll missing in the xray folder next to corvane.exe.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executables go missing only through the search hooks, while the .dat and .dll files are
    // deleted from disk below.
    MakeService([&](tunnel::SessionEnv& env) {
      auto search = [this, c](const char* file) {
        return [this, c, file]() -> std::optional<fs::path> {
          for (const auto& gone : c.remove)
            if (gone == file) return std::nullopt;
          return world_.bin() / file;
        };
      };
      env.findXray = search("xray.exe");
      env.findTun2Socks = search("tun2socks.exe");
    });
    // Names with ".exe" are skipped here because the search hooks already hide them.
    for (const auto& gone : c.remove)
      if (gone.find(".exe") == std::string::npos) fs::remove(world_.bin() / gone);
    const std::size_t from = events_.Size();
    // Start returns the refusal message; empty panel host and subnets leave the meta block out.
    EXPECT_EQ(service_->Start(ClientConfig(socksPort_, "203.0.113.10", "", {})), c.message);
    if (!c.errLine.empty()) {
      EXPECT_TRUE(events_.Has("err:" + c.errLine, from));
    }
    // The session's first step is the release event (the whole-session test starts its slice
    // there), so its absence shows Start refused before any session began.
    EXPECT_FALSE(events_.Has("release", from));
    for (const auto& command : Commands(from)) EXPECT_FALSE(Adds(command)) << command;
    EXPECT_TRUE(WorldProcesses().empty());
    EXPECT_TRUE(TempConfigs().empty());
    // Destroying the service before reading callbacks_ shows that a refused Start gives no end
    // callback, even on teardown.
    service_.reset();
    EXPECT_EQ(callbacks_.load(), 0);
    // Each case removes different files, so all assets are written back before the next one.
    for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(world_.bin() / asset, "");
  }
}

TEST_F(VpnServiceTest, AssetsAddedAfterConstructionAreFoundAtStart) {
  bool present = false;
  MakeService([&](tunnel::SessionEnv& env) {
    env.findXray = [&]() -> std::optional<fs::path> {
      if (present) return world_.xray();
      return std::nullopt;
    };
  });
  // The warning comes from construction, when findXray still says no; setting present afterwards
  // shows Start looks the executable up again.
  EXPECT_TRUE(events_.Has("err:VpnService: WARNING - Xray executable not found!"));
  present = true;
  EXPECT_EQ(StartDefault(), "");
  EXPECT_TRUE(WaitReady());
}

// --- a whole session -------------------------------------------------------------------

TEST_F(VpnServiceTest, SessionRunsTheRoutingPhaseAndStopUndoesIt) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  // Commands before the release event belong to setup, not to the session, so the expected list is
  // compared from here.
  const std::size_t sessionStart = events_.IndexOf("release");
  ASSERT_NE(sessionStart, std::string::npos);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }));
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));

  const std::vector<std::string> expected = {
      kEnable,
      kAddress,
      "route DELETE 203.0.113.10",
      "route ADD 203.0.113.10 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      "route DELETE 8.8.8.8",
      "route DELETE 1.1.1.1",
      "route ADD 8.8.8.8 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      "route ADD 1.1.1.1 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      "route DELETE 198.51.100.7",
      "route ADD 198.51.100.7 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      // Subnet routes are added without a delete first: a route of the user's own stays.
      "route ADD 192.168.0.0 MASK 255.255.0.0 192.0.2.1 METRIC 1",
      "route ADD 172.16.0.0 MASK 255.240.0.0 192.0.2.1 METRIC 1",
      "route ADD 10.10.0.5 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      kMetric,
      kDefault,
      kSetDns,
      kAddDns,
  };
  EXPECT_EQ(Commands(sessionStart), expected);
  EXPECT_TRUE(events_.Has("log:Physical gateway: 192.0.2.1"));
  EXPECT_TRUE(events_.Has("log:Corvane tunnel ready (default route verified)"));
  EXPECT_TRUE(events_.Has("diag:192.0.2.1|203.0.113.10"));
  EXPECT_EQ(WorldProcesses("xray.exe").size() >= 1, true);
  EXPECT_EQ(WorldProcesses("tun2socks.exe").size(), 1u);
  ASSERT_EQ(TempConfigs().size(), 1u);

  // The slice for the teardown checks starts here, before Stop is called.
  const std::size_t stopAt = events_.Size();
  service_->Stop();
  EXPECT_FALSE(service_->IsTunnelReady());
  EXPECT_EQ(callbacks_.load(), 1);  // from the session thread, before Stop returned
  // Stop begins with the stray processes; the session thread's own teardown runs beside it.
  // Each cleanup runs whole: the first deletes what the session recorded, the second finds
  // nothing; the callback comes last, before Stop returns.
  const auto all = events_.All();
  EXPECT_EQ(all[stopAt], "kill-stale");
  std::vector<std::string> cleanups;
  for (std::size_t i = stopAt; i < all.size(); ++i)
    if (all[i].rfind("cmd:", 0) == 0 || all[i] == "ensure") cleanups.push_back(all[i]);
  // The first pass deletes the default route, the server and panel routes, both DNS bypass routes
  // and the DNS settings; the second pass has no server or panel route but repeats the rest. Each
  // pass ends with ensure.
  const std::vector<std::string> expectedCleanups = {
      std::string("cmd:") + kDeleteDefault, "cmd:route DELETE 203.0.113.10", "cmd:route DELETE 198.51.100.7",
      "cmd:route DELETE 8.8.8.8", "cmd:route DELETE 1.1.1.1", std::string("cmd:") + kDeleteDns, "ensure",
      std::string("cmd:") + kDeleteDefault, "cmd:route DELETE 8.8.8.8", "cmd:route DELETE 1.1.1.1",
      std::string("cmd:") + kDeleteDns, "ensure"};
  EXPECT_EQ(cleanups, expectedCleanups);
  // kill-stale appears exactly twice after stopAt, matching the two cleanup passes above.
  EXPECT_EQ(events_.With("kill-stale", stopAt).size(), 2u);
  // The session thread reports the end once its own teardown is whole; Stop's second cleanup
  // may still be finishing beside it.
  const auto callback = std::find(all.begin() + static_cast<std::ptrdiff_t>(stopAt), all.end(), "callback");
  // The first ensure marks the end of the first cleanup pass, which the callback must follow.
  const auto firstCleanupDone = std::find(all.begin() + static_cast<std::ptrdiff_t>(stopAt), all.end(), "ensure");
  ASSERT_NE(callback, all.end());
  EXPECT_GT(callback, firstCleanupDone);
  EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(stopAt), all.end(), "callback"), 1);
  EXPECT_TRUE(TempConfigs().empty());
  EXPECT_TRUE(Eventually([&] { return WorldProcesses().empty(); }));
  // Covers every command of the test, the teardown's included.
  for (const auto& command : Commands()) EXPECT_TRUE(WellFormed(command)) << command;
}

// The commands reach the stand-in programs through the command interpreter.
TEST_F(VpnServiceTest, CommandsReachTheProgramsOnPath) {
  runCommands_ = true;
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  // A long limit, since each command starts a real process here.
  ASSERT_TRUE(Eventually([&] { return events_.Has(std::string("cmd:") + kAddDns); }, 120000));
  service_->Stop();
  const auto calls = world_.Calls();
  auto called = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
  EXPECT_TRUE(called("netsh interface set interface name=Corvane admin=ENABLED"));
  EXPECT_TRUE(called("route ADD 203.0.113.10 MASK 255.255.255.255 192.0.2.1 METRIC 1"));
  EXPECT_TRUE(called("netsh interface ip add route 0.0.0.0/0 Corvane 10.0.85.1 metric=1"));
  EXPECT_TRUE(called("netsh interface ipv4 delete dns name=Corvane all"));
  // Nothing is ended by its image name.
  for (const auto& call : calls) EXPECT_EQ(call.rfind("taskkill", 0), std::string::npos) << call;
}

// Starts, stops and teardowns end only the children of this engine: the same xray.exe started
// by another program (as a delay probe or another user's client would), and an xray.exe of
// another folder, outlive a tunnel session's start and stop, a session ending on its own, a
// proxy session and stops with nothing running.
TEST_F(VpnServiceTest, OtherXrayProcessesOutliveEveryStartStopAndTeardown) {
  // Two stranger xray processes run an idle config: one from the world's own xray.exe path, one
  // from a copy in another folder.
  const fs::path idle = world_.WriteConfig("stranger.json", "{\"outbounds\":[]}");
  testing::TempFolder elsewhere("other-xray");
  const fs::path otherCopy = elsewhere.path() / "xray.exe";
  fs::copy_file(world_.xray(), otherCopy);
  // Adds owner permissions so the copied file can still be launched.
  fs::permissions(otherCopy, fs::perms::owner_all, fs::perm_options::add);
  ChildProcess sameImage, otherFolder;
  for (auto* stranger : {&sameImage, &otherFolder}) {
    LaunchSpec launch;
    launch.commandLine = "\"" + Utf8Path(stranger == &sameImage ? world_.xray() : otherCopy) + "\" -config \"" +
                         Utf8Path(idle) + "\"";
    unsigned long error = 0;
    // On failure the launch error code is printed.
    ASSERT_TRUE(LaunchChild(launch, *stranger, error)) << error;
  }

  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  service_->Stop();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));
  // A session that ends on its own tears down.
  const int ended = callbacks_.load();
  // Killing tun2socks ends the second session on its own, without a Stop.
  for (auto pid : WorldProcesses("tun2socks.exe")) standin::KillProcess(pid);
  ASSERT_TRUE(WaitCallbacks(ended + 1));
  // Two Stops with nothing running must also leave the strangers alone.
  service_->Stop();
  service_->Stop();
  tunnel::SystemSessionEnv().killStaleProcesses();  // the machine's own stale-process step

  // A plain proxy session through XrayRunner, started and stopped twice.
  XrayRunner proxy(world_.xray());
  ASSERT_TRUE(proxy.Start(ClientConfig(socksPort_, "203.0.113.10", "", {}), false));
  // sameImage runs from the world's path and is already counted, so two or more shows the proxy's
  // xray has started beside it.
  ASSERT_TRUE(Eventually([&] { return WorldProcesses("xray.exe").size() >= 2; }));
  proxy.Stop();
  proxy.Stop();
  EXPECT_TRUE(sameImage.IsAlive());
  EXPECT_TRUE(otherFolder.IsAlive());
}

TEST_F(VpnServiceTest, TrafficThroughXrayShowsInTheTotalsAndOutlivesTheSession) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());

  // A loopback echo server reached through the SOCKS inbound of the session's Xray.
  EchoServer echo;
  standin::Socket s = standin::kNoSocket;
  // Retries the connect until the SOCKS inbound listens.
  ASSERT_TRUE(Eventually([&] { return (s = standin::ConnectTcp("127.0.0.1", socksPort_)) != standin::kNoSocket; }));
  // SOCKS5 greeting: version 5, one method, no authentication.
  const char hello[3] = {5, 1, 0};
  char reply[10];
  ASSERT_TRUE(standin::SendAll(s, hello, 3));
  // The server's method choice is two bytes.
  ASSERT_TRUE(standin::RecvExact(s, reply, 2));
  const char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(echo.port >> 8), static_cast<char>(echo.port & 0xff)};
  ASSERT_TRUE(standin::SendAll(s, request, 10));
  // The reply with an IPv4 bound address is 10 bytes, and a second byte of 0 means the connect
  // succeeded.
  ASSERT_TRUE(standin::RecvExact(s, reply, 10));
  ASSERT_EQ(reply[1], 0);
  const std::string payload(50000, 'x');
  // Sending on its own thread while this one receives keeps the 50000-byte payload from stalling
  // both directions on full buffers.
  std::thread sender([&] { standin::SendAll(s, payload.data(), payload.size()); });
  std::string back(payload.size(), '\0');
  const bool received = standin::RecvExact(s, &back[0], back.size());
  sender.join();
  standin::CloseSocket(s);
  ASSERT_TRUE(received);
  EXPECT_EQ(back, payload);

  // Each byte once: the stand-in counts it in its SOCKS inbound and in its proxy outbound.
  std::int64_t up = 0, down = 0;
  EXPECT_TRUE(Eventually([&] {
    service_->GetTrafficStats(up, down);
    return up == 50000 && down == 50000;
  })) << up << " " << down;
  service_->Stop();
  std::int64_t upAfter = 0, downAfter = 0;
  service_->GetTrafficStats(upAfter, downAfter);
  EXPECT_EQ(upAfter, 50000);  // the ended session's totals stay readable
  EXPECT_EQ(downAfter, 50000);

  // The next session starts at 0, not at the last one's totals.
  ASSERT_EQ(StartDefault(), "");
  // Read right after Start returns, before the tunnel is ready, and again after ready: both stay
  // 0.
  service_->GetTrafficStats(upAfter, downAfter);
  EXPECT_EQ(upAfter, 0);
  EXPECT_EQ(downAfter, 0);
  ASSERT_TRUE(WaitReady());
  service_->GetTrafficStats(upAfter, downAfter);
  EXPECT_EQ(upAfter, 0);
  EXPECT_EQ(downAfter, 0);
}

// --- unexpected ends ---------------------------------------------------------------------

TEST_F(VpnServiceTest, KilledXrayEndsTheSessionOnce) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));
  KillWorldProcesses("xray.exe");
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_TRUE(events_.Has("err:Xray process exited unexpectedly"));
  EXPECT_TRUE(events_.Has("log:Xray process exited unexpectedly"));
  EXPECT_FALSE(service_->IsTunnelReady());
  // Commands from the exit error on are the session's own teardown, which deletes the server
  // route.
  const auto commands = Commands(events_.IndexOf("err:Xray process exited unexpectedly"));
  EXPECT_NE(std::find(commands.begin(), commands.end(), "route DELETE 203.0.113.10"), commands.end());
  EXPECT_TRUE(Eventually([&] { return WorldProcesses().empty(); }));
  EXPECT_EQ(TempConfigs().size(), 1u);  // until the next Stop or Start
  service_->Stop();
  EXPECT_TRUE(TempConfigs().empty());
  EXPECT_EQ(callbacks_.load(), 1);
}

TEST_F(VpnServiceTest, KilledTun2SocksEndsTheSessionOnce) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));
  KillWorldProcesses("tun2socks.exe");
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_TRUE(events_.Has("err:Tun2Socks process exited unexpectedly"));
  EXPECT_TRUE(events_.Has("log:Tun2Socks process exited unexpectedly"));
  EXPECT_FALSE(service_->IsTunnelReady());
}

// tun2socks still runs but its adapter is gone: one missed look is forgiven, two end the session.
TEST_F(VpnServiceTest, AdapterThatVanishesWhileConnectedEndsTheSession) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));
  // From here on both adapterPresent and adapterUp probes say no.
  net_.adapterAppears = false;
  ASSERT_TRUE(WaitCallbacks(1));
  const std::size_t gone = events_.IndexOf("err:VPN Service: Corvane adapter disappeared while connected");
  ASSERT_NE(gone, std::string::npos);
  EXPECT_NE(events_.IndexOf("log:Corvane adapter disappeared while connected", gone), std::string::npos);
  const auto after = Commands(gone);
  // The teardown after the disappearance removes the default route.
  EXPECT_NE(std::find(after.begin(), after.end(), "netsh interface ip delete route 0.0.0.0/0 \"Corvane\""), after.end());
  EXPECT_FALSE(service_->IsTunnelReady());
  EXPECT_TRUE(WorldProcesses("tun2socks.exe").empty());
}

// The physical gateway changes under a connected session: the server, DNS and panel routes
// move to it (delete, then add), nothing else is touched; a gateway that goes away keeps the
// session, and its return re-adds the routes.
TEST_F(VpnServiceTest, BypassRoutesFollowThePhysicalGateway) {
  // A 500 ms poll makes gateway changes show up quickly.
  MakeService([](tunnel::SessionEnv& env) { env.networkPollMs = 500; });
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added"); }));
  const std::size_t from = events_.Size();
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    net_.gateway = "198.18.0.1";
  }
  ASSERT_TRUE(Eventually([&] { return events_.Has("log:Bypass routes now via 198.18.0.1", from); }));
  const std::vector<std::string> moved = {
      "route DELETE 203.0.113.10", "route ADD 203.0.113.10 MASK 255.255.255.255 198.18.0.1 METRIC 1",
      "route DELETE 8.8.8.8",      "route ADD 8.8.8.8 MASK 255.255.255.255 198.18.0.1 METRIC 1",
      "route DELETE 1.1.1.1",      "route ADD 1.1.1.1 MASK 255.255.255.255 198.18.0.1 METRIC 1",
      "route DELETE 198.51.100.7", "route ADD 198.51.100.7 MASK 255.255.255.255 198.18.0.1 METRIC 1"};
  EXPECT_EQ(Commands(from), moved);
  EXPECT_TRUE(events_.Has("log:Physical gateway changed: 192.0.2.1 -> 198.18.0.1 (moving bypass routes)", from));

  const std::size_t lost = events_.Size();
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    // An empty gateway is treated as no physical route.
    net_.gateway.clear();
  }
  ASSERT_TRUE(Eventually([&] { return events_.Has("err:VPN Service: No physical default route; waiting for the network to return", lost); }));
  // While the gateway is gone no command runs and the tunnel stays ready.
  EXPECT_TRUE(Commands(lost).empty());
  EXPECT_TRUE(service_->IsTunnelReady());
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    net_.gateway = "198.18.0.1";
  }
  ASSERT_TRUE(Eventually([&] { return events_.Has("log:Bypass routes now via 198.18.0.1", lost); }));
  EXPECT_TRUE(events_.Has("log:Physical gateway back: 198.18.0.1 (re-adding bypass routes)", lost));
  // On the gateway's return the same delete-then-add list runs again.
  EXPECT_EQ(Commands(lost), moved);
  EXPECT_EQ(callbacks_.load(), 0);

  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 1);
}

TEST_F(VpnServiceTest, Tun2SocksKilledDuringTheAdapterWait) {
  net_.adapterAppears = false;
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:adapter"); }));
  // Killing tun2socks while the adapter wait runs ends the session through that wait.
  KillWorldProcesses("tun2socks.exe");
  ASSERT_TRUE(WaitCallbacks(1));
  // Order: the tun2socks exit is reported, then the timeout error and log, then kill-stale.
  const std::size_t died = events_.IndexOf("err:VPN Service: Tun2Socks exited before Corvane adapter appeared");
  ASSERT_NE(died, std::string::npos);
  const std::size_t late = events_.IndexOf("err:VPN Service: Corvane adapter did not appear in time", died);
  ASSERT_NE(late, std::string::npos);
  EXPECT_NE(events_.IndexOf("log:Corvane adapter did not appear within 20s", late), std::string::npos);
  EXPECT_NE(events_.IndexOf("kill-stale", late), std::string::npos);
  // Nothing is added from the session's start on, since it never passed the adapter wait.
  for (const auto& command : Commands(events_.IndexOf("release"))) EXPECT_FALSE(Adds(command)) << command;
}

TEST_F(VpnServiceTest, AdapterThatNeverAppearsTimesOut) {
  net_.adapterAppears = false;
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_TRUE(events_.Has("err:VPN Service: Corvane adapter did not appear in time"));
  // With tun2socks alive, only the timeout ends the wait, so the early-exit line must be absent.
  EXPECT_FALSE(events_.Has("err:VPN Service: Tun2Socks exited before Corvane adapter appeared"));
}

TEST_F(VpnServiceTest, StartRightAfterAnUnexpectedEndBeginsAFreshSession) {
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Eventually([&] { return events_.Has("wait:monitor"); }));
  const auto firstFiles = TempConfigs();
  ASSERT_EQ(firstFiles.size(), 1u);
  KillWorldProcesses("xray.exe");
  ASSERT_TRUE(WaitCallbacks(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a new file name (milliseconds)
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  const auto files = TempConfigs();
  ASSERT_EQ(files.size(), 1u);
  // The second session writes its config under a new name, and the first one's file is gone.
  EXPECT_NE(files[0], firstFiles[0]);
  service_->Stop();
  EXPECT_EQ(callbacks_.load(), 2);
}

TEST_F(VpnServiceTest, ValidationFailureEndsBeforeAnythingStarts) {
  MakeService();
  // The fault key in extraTopLevel makes the session end with the validation-failure line, before
  // any routing step.
  ASSERT_EQ(service_->Start(ClientConfig(socksPort_, "203.0.113.10", "", {}, "  \"corvaneStandinFault\": \"reject-test\",\n")), "");
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_TRUE(events_.Has("err:Injected Xray config failed validation"));
  EXPECT_TRUE(events_.Has("log:Injected Xray config failed validation"));
  EXPECT_TRUE(WorldProcesses().empty());
  service_->Stop();
  // The temporary config is removed only by Stop.
  EXPECT_TRUE(TempConfigs().empty());
}

TEST_F(VpnServiceTest, StopEndsAValidationThatHangs) {
  MakeService();
  ASSERT_EQ(service_->Start(ClientConfig(socksPort_, "203.0.113.10", "", {}, "  \"corvaneStandinFault\": \"hang\",\n")), "");
  // Waits until the validating xray process is running before stopping.
  ASSERT_TRUE(Eventually([&] { return !WorldProcesses("xray.exe").empty(); }));
  service_->Stop();  // the record of the validation ends it
  EXPECT_EQ(callbacks_.load(), 1);
  EXPECT_FALSE(events_.Has("err:Injected Xray config failed validation"));
  EXPECT_TRUE(TempConfigs().empty());
}

// --- the gate ----------------------------------------------------------------------------

TEST_F(VpnServiceTest, GateFailuresNeverTouchTheDefaultRoute) {
  // `lines` must appear in this order, each after the previous match.
  struct Case {
    const char* name;
    std::function<void(testing::FakeNet&)> setup;
    std::string server;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {"no gateway", [](testing::FakeNet& n) { n.gateway.clear(); }, "203.0.113.10",
       {"log:ERROR: could not detect physical gateway (bypass routes skipped)",
        "err:VPN Service: ERROR - Could not find default gateway for bypass route",
        "log:ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", "diag:|203.0.113.10"}},
      {"unresolvable server", [](testing::FakeNet&) {}, "nowhere.example.test",
       {"log:ERROR: could not resolve VPN server address: nowhere.example.test",
        "err:VPN Service: ERROR - Could not resolve server address",
        "log:ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", "diag:|"}},
      {"loopback server only", [](testing::FakeNet&) {}, "127.0.0.1",
       {"log:WARNING: could not extract server address from config",
        "err:VPN Service: WARNING - Could not extract server address from config",
        "log:ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", "diag:|"}},
      {"address never sticks", [](testing::FakeNet& n) { n.addressSticks = false; }, "203.0.113.10",
       {"log:ERROR: Corvane adapter missing 10.0.85.2 after set address", "diag:|"}},
      {"server route does not take effect", [](testing::FakeNet& n) { n.bypassRouteSticks = false; }, "203.0.113.10",
       {"err:VPN Service: Adding DNS bypass routes...",
        "log:ERROR: server bypass route via 192.0.2.1 did not take effect (physical network gone?) \xE2\x80\x94 aborting connect",
        "err:VPN Service: ERROR - Server bypass route missing after route ADD", "diag:192.0.2.1|203.0.113.10"}},
      {"default route never wins", [](testing::FakeNet& n) { n.routeWins = false; }, "203.0.113.10",
       {"log:WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying",
        "log:ERROR: IPv4 default via Corvane not winning \xE2\x80\x94 aborting connect",
        "diag:192.0.2.1|203.0.113.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every knob is reset each case, since the previous case's setup left one changed.
    net_.addressSticks = true;
    net_.routeWins = true;
    net_.bypassRouteSticks = true;
    {
      std::lock_guard<std::mutex> lock(net_.lock);
      net_.gateway = "192.0.2.1";
    }
    c.setup(net_);
    // Reset so WaitCallbacks(1) waits for this case's own end.
    callbacks_ = 0;
    MakeService();
    const std::size_t from = events_.Size();
    ASSERT_EQ(service_->Start(ClientConfig(socksPort_, c.server, "", {})), "");
    ASSERT_TRUE(WaitCallbacks(1));
    // Each search starts at the previous match's index, which enforces the listed order.
    std::size_t at = from;
    for (const auto& line : c.lines) {
      at = events_.IndexOf(line, at);
      ASSERT_NE(at, std::string::npos) << line;
    }
    EXPECT_FALSE(service_->IsTunnelReady());
    EXPECT_FALSE(events_.Has("log:Corvane tunnel ready (default route verified)", from));
    const auto commands = Commands(from);
    // Only the "default route never wins" case issues the default route, which then fails its
    // check; every other case stops before it.
    const bool defaultRouteAdded = std::find(commands.begin(), commands.end(), kDefault) != commands.end();
    EXPECT_EQ(defaultRouteAdded, std::string(c.name) == "default route never wins");
    EXPECT_TRUE(Eventually([&] { return WorldProcesses().empty(); }));
    // Destroying the service before the temp check shows teardown removes the config.
    service_.reset();
    EXPECT_TRUE(TempConfigs().empty());
    EXPECT_EQ(callbacks_.load(), 1);
  }
}

TEST_F(VpnServiceTest, RetriesOnceWhenTheAddressOrTheRouteIsLate) {
  // Each lost count of 1 swallows the first command, so address and default route each run twice
  // and the metric is sent again with the route retry.
  net_.addressCommandsLost = 1;
  net_.routeCommandsLost = 1;
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitReady());
  const auto commands = Commands(events_.IndexOf("release"));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kAddress), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kDefault), 2);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), kMetric), 2);
}

// --- IPv6 beside the IPv4-only tunnel ---------------------------------------------------

const char* const kAddAddress6 = "netsh interface ipv6 add address \"Corvane\" fd00:85::2/64";
// The guard's commands in the order the engine must run them.
const char* const kAddLow6 = "netsh interface ipv6 add route ::/1 \"Corvane\" metric=1";
const char* const kAddHigh6 = "netsh interface ipv6 add route 8000::/1 \"Corvane\" metric=1";
const char* const kIpv6Warning = "log:WARNING: IPv6 default route present (possible leak if sites prefer IPv6)";

// The journal's IPv6 records as "KIND VALUE" lines, from the file itself.
std::vector<std::string> JournalIpv6() {
  std::vector<std::string> out;
  std::string why;
  // Reads the journal file from disk, so the check sees what was written.
  const auto journal = journal::DecodeJournal(testing::ReadFileBytes(journal::ProcessJournal().Path()), why);
  // A decode failure becomes one entry with its reason, so the mismatch message shows why.
  if (!journal) return {"unreadable: " + why};
  for (const auto& e : journal->entries) {
    if (e.kind == journal::Entry::Kind::kRoute6) out.push_back("route6 " + e.ipv6.value + " " + e.ipv6.interfaceName);
    if (e.kind == journal::Entry::Kind::kAddress6) out.push_back("address6 " + e.ipv6.value + " " + e.ipv6.interfaceName);
  }
  return out;
}

TEST_F(VpnServiceTest, Ipv6GoesIntoTheAdapterWhileConnectedAndEachStepIsJournalledFirst) {
  static const std::vector<std::string> guard = {kAddAddress6, kAddLow6, kAddHigh6};
  // The undo order is both routes, then the address.
  const std::vector<std::string> undo = {
      "cmd:netsh interface ipv6 delete route ::/1 \"Corvane\"",
      "cmd:netsh interface ipv6 delete route 8000::/1 \"Corvane\"",
      "cmd:netsh interface ipv6 delete address \"Corvane\" fd00:85::2",
  };
  // commandsRun counts guard commands issued. With the address add failing neither route is tried;
  // with the 8000::/1 route refused all three run and are journalled.
  const struct {
    const char* name;
    bool ipv6Default;
    const char* failing;  // the command that fails, if any
    std::size_t commandsRun;
    std::vector<std::string> journalled;
  } cases[] = {
      {"IPv4 only: nothing done", false, nullptr, 0, {}},
      {"dual stack", true, nullptr, 3,
       {"address6 fd00:85::2 Corvane", "route6 ::/1 Corvane", "route6 8000::/1 Corvane"}},
      {"no IPv6 on the adapter", true, kAddAddress6, 1, {"address6 fd00:85::2 Corvane"}},
      {"second half refused", true, kAddHigh6, 3,
       {"address6 fd00:85::2 Corvane", "route6 ::/1 Corvane", "route6 8000::/1 Corvane"}},
  };
  // The process's journal keeps the folder of the first session of this program, whose world
  // may be gone by now: it is made again for this test and removed after it.
  const fs::path localAppData = journal::ProcessJournal().Path().parent_path().parent_path().parent_path();
  std::error_code ec;
  // Only a folder this test created is removed afterwards.
  const bool madeHere = !fs::exists(localAppData, ec);
  fs::create_directories(localAppData, ec);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } remove{madeHere ? localAppData : fs::path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_.ipv6Default = c.ipv6Default;
    callbacks_ = 0;
    // Shared with the engine, which may outlive this iteration when an assertion ends the test.
    auto unrecorded = std::make_shared<std::vector<std::string>>();
    const std::string failing = c.failing ? c.failing : "";
    MakeService([unrecorded, failing](tunnel::SessionEnv& env) {
      auto run = env.runCommand;
      env.runCommand = [unrecorded, failing, run](const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
        // Each IPv6 change is in the journal before its command runs.
        const auto recorded = JournalIpv6();
        const auto at = std::find(guard.begin(), guard.end(), command);
        if (at != guard.end() && (recorded.size() < static_cast<std::size_t>(at - guard.begin()) + 1))
          unrecorded->push_back(command);
        const bool ok = run(command, timeoutMs, logFailure);
        // The failing command still runs and is recorded; only its result is reported as false.
        return command == failing ? false : ok;
      };
    });
    const std::size_t from = events_.Size();
    ASSERT_EQ(StartDefault(), "");
    ASSERT_TRUE(WaitReady());
    ASSERT_TRUE(Eventually([&] { return events_.Has("err:VPN Service: TUN interface configured and default route added", from); }));
    std::vector<std::string> ran;
    for (const auto& command : Commands(from))
      if (command.find("ipv6") != std::string::npos) ran.push_back(command);
    // Of the guard, only the first commandsRun commands appear, in order.
    EXPECT_EQ(ran, std::vector<std::string>(guard.begin(), guard.begin() + c.commandsRun));
    EXPECT_TRUE(unrecorded->empty()) << unrecorded->front();
    EXPECT_EQ(JournalIpv6(), c.journalled);
    // The guard comes after the IPv4 default route has won, and before ready.
    if (c.commandsRun > 0) {
      EXPECT_LT(events_.IndexOf(std::string("cmd:") + kDefault, from), events_.IndexOf(std::string("cmd:") + kAddAddress6, from));
    }
    // The routing line appears exactly when an IPv6 default route is present.
    EXPECT_EQ(events_.Has("log:IPv6 default route present: routing IPv6 into Corvane (::/1, 8000::/1)", from), c.ipv6Default);
    // The leak warning appears exactly when a guard command fails.
    EXPECT_EQ(events_.Has(kIpv6Warning, from), c.failing != nullptr);

    const std::size_t stopAt = events_.Size();
    service_->Stop();
    EXPECT_EQ(callbacks_.load(), 1);
    std::vector<std::string> deletes;
    const auto all = events_.All();
    for (std::size_t i = stopAt; i < all.size(); ++i)
      if (all[i].rfind("cmd:netsh interface ipv6", 0) == 0) deletes.push_back(all[i]);
    // Removed once, by the first cleanup, whatever of it was begun.
    EXPECT_EQ(deletes, c.ipv6Default ? undo : std::vector<std::string>{});
    // The journal file is gone once Stop returns.
    EXPECT_FALSE(fs::exists(journal::ProcessJournal().Path()));
    service_.reset();
  }
}

// --- hostile values from the configuration ------------------------------------------------

TEST_F(VpnServiceTest, HostileAddressesNeverReachACommand) {
  // Texts that are not plain dotted addresses: shell separators, quotes, an unknown name, an
  // overlong string, an out-of-range octet, a leading zero and an embedded line break.
  const std::vector<std::string> hostile = {
      "1.2.3.4 & del x", "8.8.8.8\\\"", "a;b", "nowhere.example.test", std::string(300, 'a'), "999.1.1.1",
      "010.1.1.1", "1.2.3.4|calc", "1.2.3.4\\r\\nroute DELETE 0.0.0.0",
  };
  net_.echoResolver = true;  // the worst resolver: it hands the name back as it is
  for (const auto& value : hostile) {
    SCOPED_TRACE(value);
    // As the server: the connect never reaches the default route. (A value that breaks the
    // rewritten configuration ends the session at its validation instead of the gate.)
    callbacks_ = 0;
    // A fresh service per value keeps each session's events and callback separate.
    MakeService();
    std::size_t from = events_.Size();
    ASSERT_EQ(service_->Start(ClientConfig(socksPort_, value, "", {})), "");
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_TRUE(events_.Has("log:ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", from) ||
                events_.Has("err:Injected Xray config failed validation", from));
    for (const auto& command : Commands(from)) {
      // Every recorded command must pass WellFormed, and the default route is never added.
      EXPECT_TRUE(WellFormed(command)) << command;
      EXPECT_NE(command, kDefault);
    }
    service_.reset();

    // As the panel host and as subnet entries: they get no route; the others still do.
    callbacks_ = 0;
    MakeService();
    from = events_.Size();
    ASSERT_EQ(service_->Start(ClientConfig(socksPort_, "203.0.113.10", value, {value, value + "/24", "10.30.0.0/16"})), "");
    // Waits until DNS is set (routing finished) or the session ended.
    ASSERT_TRUE(Eventually([&] { return events_.Has(std::string("cmd:") + kAddDns, from) || callbacks_ > 0; }));
    const auto commands = Commands(from);
    for (const auto& command : commands) EXPECT_TRUE(WellFormed(command)) << command;
    // Only a session that finished routing is checked for the valid subnet, whose /16 gives mask
    // 255.255.0.0.
    if (callbacks_ == 0) {
      EXPECT_NE(std::find(commands.begin(), commands.end(), "route ADD 10.30.0.0 MASK 255.255.0.0 192.0.2.1 METRIC 1"),
                commands.end());
    }
    service_.reset();
  }
}

TEST_F(VpnServiceTest, HostileGatewayIsNoGateway) {
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    // The gateway carries extra text after a valid address.
    net_.gateway = "192.0.2.1 & del x";
  }
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitCallbacks(1));
  // The whole text is refused, so the gate reports no gateway.
  EXPECT_TRUE(events_.Has("log:ERROR: could not detect physical gateway (bypass routes skipped)"));
  for (const auto& command : Commands()) EXPECT_TRUE(WellFormed(command)) << command;
}

TEST_F(VpnServiceTest, DottedPanelHostNeedsNoLookupAndTheServerGetsNoSecondRoute) {
  MakeService([](tunnel::SessionEnv& env) {
    auto inner = env.resolveIPv4;
    env.resolveIPv4 = [inner](const std::string& host) {
      // Only the server's name is ever looked up.
      EXPECT_EQ(host, "vpn.example.test");
      return inner(host);
    };
  });
  {
    std::lock_guard<std::mutex> lock(net_.lock);
    net_.names["vpn.example.test"] = "203.0.113.10";
  }
  ASSERT_EQ(service_->Start(ClientConfig(socksPort_, "vpn.example.test", "203.0.113.10", {})), "");
  ASSERT_TRUE(WaitReady());
  const auto commands = Commands(events_.IndexOf("release"));
  // Server and panel share one address, which gets a single host route.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "route ADD 203.0.113.10 MASK 255.255.255.255 192.0.2.1 METRIC 1"), 1);
}

TEST_F(VpnServiceTest, ConfigWithoutSocksInboundUsesTheDefaultPort) {
  MakeService();
  std::string config = ClientConfig(socksPort_, "203.0.113.10", "", {});
  const std::string socks = "\"protocol\": \"socks\"";
  // Renaming the protocol and tag leaves the config without a SOCKS inbound.
  config.replace(config.find(socks), socks.size(), "\"protocol\": \"http\"");
  const std::string tag = "\"tag\": \"socks-in\"";
  config.replace(config.find(tag), tag.size(), "\"tag\": \"http-2\"");
  ASSERT_EQ(service_->Start(config), "");
  // The engine reports its fallback port of 10807.
  ASSERT_TRUE(Eventually([&] { return events_.Has("err:VPN Service: Xray SOCKS port detected as 10807"); }));
  // The session goes on to the adapter wait with that port.
  EXPECT_TRUE(Eventually([&] { return events_.Has("wait:adapter"); }));
}

}  // namespace
}  // namespace corvane
