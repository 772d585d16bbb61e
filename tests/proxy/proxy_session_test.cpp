// The proxy session end to end, through the xray stand-in: system proxy, relay, counters,
// the end of Xray (which ends the session by itself), Stop at every moment of the start-up,
// the user's own setting put back, and the local inbound the system proxy names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/proxy/system_proxy.h"
#include "core/proxy/xray_runner.h"
#include "tests/proxy/http_server.h"
#include "tests/proxy/proxy_world.h"
#include "tests/standins/standin_os.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

using testing::Eventually;
using testing::FetchThroughHttpProxy;
using testing::FetchThroughSocks;
using testing::HttpOnlyConfig;
using testing::ProxyPointsAtHttp;
using testing::ReadUserProxySetting;
using testing::SetCompanyProxy;
using testing::SetUserProxySetting;
using testing::UserProxySetting;
using testing::FreeLoopbackPort;
using testing::ProxyIsDirect;
using testing::ProxyPointsAt;
using testing::ProxyWorld;
using testing::ScopedEnv;
using testing::TestHttpServer;
using testing::UserConfig;
using Clock = std::chrono::steady_clock;

std::int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class ProxySessionTest : public ::testing::Test {
 protected:
  ProxySessionTest() {
    runner_.SetSessionEndCallback([this] { ends_.fetch_add(1); });
  }
  ~ProxySessionTest() override { runner_.Stop(); }

  ProxyWorld world_;
  XrayRunner runner_{world_.xray()};
  std::atomic<int> ends_{0};
};

TEST_F(ProxySessionTest, SessionSetsProxyRelaysCountsAndStopPutsTheUsersSettingBack) {
  const UserProxySetting users = SetCompanyProxy();
  TestHttpServer http;
  const int socks = FreeLoopbackPort();
  ASSERT_TRUE(runner_.Start(UserConfig(socks)));
  EXPECT_TRUE(runner_.IsRunning());
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  EXPECT_EQ(world_.TempConfigFiles(), 1);

  std::size_t sent = 0;
  const std::string response = FetchThroughSocks(socks, http.port(), "/through-the-proxy", sent);
  ASSERT_EQ(response, http.ResponseFor("GET"));
  EXPECT_EQ(http.requests(), 1);
  EXPECT_EQ(http.lastRequest().rfind("GET /through-the-proxy HTTP/1.1\r\n", 0), 0u);

  // Each relayed byte once, though the stand-in counts it in its inbound and its outbound.
  const auto up = static_cast<std::int64_t>(sent);
  const auto down = static_cast<std::int64_t>(response.size());
  std::int64_t gotUp = -1, gotDown = -1;
  EXPECT_TRUE(Eventually([&] {
    runner_.GetTrafficStats(gotUp, gotDown);
    return gotUp == up && gotDown == down;
  }, 3000)) << gotUp << " " << gotDown;

  runner_.Stop();
  EXPECT_FALSE(runner_.IsRunning());
  EXPECT_EQ(ends_.load(), 1);
  // The company proxy and its script are back, not a bare "direct".
  EXPECT_EQ(ReadUserProxySetting(), users);
  runner_.GetTrafficStats(gotUp, gotDown);
  EXPECT_EQ(gotUp, 0);
  EXPECT_EQ(gotDown, 0);
  EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 0; }, 2000));
  EXPECT_EQ(world_.TempConfigFiles(), 0);
}

// The totals come from the API in process, without one "xray api statsquery" run; from a core
// whose API answers no call in process (grpc-status 12) the command reads the same totals.
TEST_F(ProxySessionTest, TheTotalsAreTheSameInProcessAndThroughTheCommand) {
  TestHttpServer http;
  for (const std::string fault : {"", "no-stats-api"}) {
    const std::filesystem::path runs = world_.root() / ("statsquery-" + fault + ".log");
    ScopedEnv log("CORVANE_XRAY_STATSQUERY_LOG", runs.string());
    ScopedEnv faults("CORVANE_XRAY_FAULT", fault);
    const int socks = FreeLoopbackPort();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(runner_.Start(UserConfig(socks))) << fault;
    ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000)) << fault;
    std::size_t sent = 0;
    const std::string response = FetchThroughSocks(socks, http.port(), "/counted", sent);
    ASSERT_EQ(response, http.ResponseFor("GET")) << fault;
    std::int64_t up = -1, down = -1;
    EXPECT_TRUE(Eventually([&] {
      runner_.GetTrafficStats(up, down);
      return up == static_cast<std::int64_t>(sent) && down == static_cast<std::int64_t>(response.size());
    }, 5000)) << fault << ": " << up << " " << down;
    runner_.Stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string runLines = testing::ReadFileBytes(runs);
    std::size_t fallbackLines = 0;
    for (std::size_t at = err.find("for the rest of this session"); at != std::string::npos;
         at = err.find("for the rest of this session", at + 1))
      ++fallbackLines;
    if (fault.empty()) {
      EXPECT_EQ(runLines, "") << "polls ran the command while the API answered";
      EXPECT_EQ(fallbackLines, 0u) << err;
    } else {
      EXPECT_NE(runLines, "");
      EXPECT_EQ(fallbackLines, 1u) << err;
    }
  }
}

// A dead core ends the session by itself: nothing waits for a stop that may never come.
TEST_F(ProxySessionTest, XrayDeathEndsTheSessionAndPutsTheUsersSettingBackAtOnce) {
  const UserProxySetting users = SetCompanyProxy();
  const int socks = FreeLoopbackPort();
  ASSERT_TRUE(runner_.Start(UserConfig(socks)));
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  ASSERT_NE(runner_.SessionSocksPort(), 0);
  ::testing::internal::CaptureStderr();
  const auto killed = Clock::now();
  world_.KillAll();
  const bool ended = Eventually([&] { return ends_.load() == 1; }, 5000);
  const auto noticed = Clock::now() - killed;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  // One monitor period and the teardown, with room for a loaded machine.
  EXPECT_LE(Ms(noticed), 1500);
  EXPECT_NE(err.find("Xray process terminated unexpectedly\n"), std::string::npos) << err;
  // Everything is undone before the end is reported, with no Stop.
  EXPECT_FALSE(runner_.IsRunning());
  EXPECT_EQ(runner_.SessionSocksPort(), 0);
  EXPECT_EQ(ReadUserProxySetting(), users);
  EXPECT_EQ(world_.TempConfigFiles(), 0);
  std::int64_t up = -1, down = -1;
  runner_.GetTrafficStats(up, down);
  EXPECT_EQ(up + down, 0);
  // A later Stop finds nothing left and reports no second end.
  runner_.Stop();
  EXPECT_EQ(ends_.load(), 1);
  EXPECT_EQ(ReadUserProxySetting(), users);
}

TEST_F(ProxySessionTest, StopAtEveryMomentOfTheStartUpLeavesTheUsersSetting) {
  const UserProxySetting users = SetCompanyProxy();
  for (const int waitMs : {0, 200, 700, 1100, 1600}) {
    const int socks = FreeLoopbackPort();
    ASSERT_TRUE(runner_.Start(UserConfig(socks)));
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    runner_.Stop();
    EXPECT_FALSE(runner_.IsRunning()) << waitMs;
    EXPECT_EQ(ReadUserProxySetting(), users) << waitMs;
    EXPECT_EQ(world_.TempConfigFiles(), 0) << waitMs;
    EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 0; }, 2000)) << waitMs;
    std::int64_t up = -1, down = -1;
    runner_.GetTrafficStats(up, down);
    EXPECT_EQ(up + down, 0) << waitMs;
  }
}

// A user who sets their own proxy while the session runs keeps it, however the session ends.
struct ChangedCase {
  const char* name;
  bool killCore;
};
class UsersChangeDuringSession : public ProxySessionTest, public ::testing::WithParamInterface<ChangedCase> {};

TEST_P(UsersChangeDuringSession, TheirNewSettingStays) {
  SetCompanyProxy();
  const int socks = FreeLoopbackPort();
  ASSERT_TRUE(runner_.Start(UserConfig(socks)));
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  const UserProxySetting theirs =
      SetUserProxySetting(SystemProxySettings{kProxyFlagsDirect | kProxyFlagsProxy, "other.corp.test:8080", ""}, "");
  if (GetParam().killCore) {
    world_.KillAll();
    ASSERT_TRUE(Eventually([&] { return ends_.load() == 1; }, 5000));
  }
  runner_.Stop();
  EXPECT_EQ(ReadUserProxySetting(), theirs);
}

INSTANTIATE_TEST_SUITE_P(Ends, UsersChangeDuringSession,
                         ::testing::Values(ChangedCase{"Stop", false}, ChangedCase{"KilledCore", true}),
                         [](const ::testing::TestParamInfo<ChangedCase>& p) { return std::string(p.param.name); });

// A configuration with only an HTTP inbound: the system proxy names that inbound as an HTTP
// proxy, and pages load through it.
TEST_F(ProxySessionTest, AnHttpInboundAloneIsSetAsAnHttpProxy) {
  const UserProxySetting users = SetCompanyProxy();
  TestHttpServer http;
  const int port = FreeLoopbackPort();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner_.Start(HttpOnlyConfig(port)));
  const bool pointed = Eventually([&] { return ProxyPointsAtHttp(port); }, 6000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pointed) << ReadUserProxySetting() << "\n" << err;
  EXPECT_EQ(runner_.SessionSocksPort(), port);
  EXPECT_EQ(FetchThroughHttpProxy(port, http.port(), "/through-the-http-inbound"), http.ResponseFor("GET"));
  EXPECT_EQ(http.lastRequest().rfind("GET /through-the-http-inbound HTTP/1.1\r\n", 0), 0u);
  runner_.Stop();
  EXPECT_EQ(ReadUserProxySetting(), users);
}

// An inbound that does not listen where the system proxy would send programs (localhost): the
// proxy is never pointed at it, and the session ends by itself.
TEST_F(ProxySessionTest, AnInboundNotOnLocalhostEndsTheSessionWithoutTouchingTheProxy) {
  const UserProxySetting users = SetCompanyProxy();
  const int socks = FreeLoopbackPort();
  std::string text = UserConfig(socks);
  const std::string from = "\"port\": " + std::to_string(socks) + ", \"listen\": \"127.0.0.1\"";
  text.replace(text.find(from), from.size(), "\"port\": " + std::to_string(socks) + ", \"listen\": \"127.0.0.2\"");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner_.Start(text));
  const bool ended = Eventually([&] { return ends_.load() == 1; }, 20000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << err;
  EXPECT_NE(err.find("Xray is not listening on localhost:" + std::to_string(socks) + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("System proxy set to"), std::string::npos) << err;
  EXPECT_FALSE(runner_.IsRunning());
  EXPECT_EQ(ReadUserProxySetting(), users);
  EXPECT_EQ(world_.TempConfigFiles(), 0);
  EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 0; }, 2000));
}

// Neither a SOCKS nor an HTTP inbound: nothing starts and nothing changes.
TEST_F(ProxySessionTest, NoLocalProxyInboundIsRefusedAndChangesNothing) {
  const UserProxySetting users = SetCompanyProxy();
  std::string text = UserConfig(FreeLoopbackPort());
  const auto begin = text.find("    {\"tag\": \"in_proxy\"");
  const auto end = text.find("  ],\n", begin);
  text.replace(begin, end - begin,
               "    {\"port\": 5353, \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\",\n"
               "     \"settings\": {\"address\": \"1.1.1.1\", \"port\": 53, \"network\": \"udp\"}}\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(runner_.Start(text));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The configuration has no SOCKS or HTTP inbound: proxy mode needs one to set the system proxy "
                     "to.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(runner_.IsRunning());
  EXPECT_EQ(ReadUserProxySetting(), users);
  EXPECT_EQ(world_.TempConfigFiles(), 0);
  EXPECT_EQ(world_.RunningStandins(), 0);
  EXPECT_EQ(ends_.load(), 0);
}

TEST_F(ProxySessionTest, RefusedStartsAndAnXrayThatExitsAtOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(runner_.Start("{\"inbounds\": [}"));
  XrayRunner without{std::filesystem::path()};
  EXPECT_FALSE(without.Start(UserConfig(1080)));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid Xray configuration JSON\n"), std::string::npos);
  EXPECT_NE(err.find("Xray executable not found. Please ensure xray.exe is available.\n"), std::string::npos);

  const int socks = FreeLoopbackPort();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner_.Start(UserConfig(socks, "  \"corvaneStandinFault\": \"exit-now\",\n")));
  const bool ended = Eventually([&] { return !runner_.IsRunning(); }, 4000);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  if (testing::RunningUnderWine() && err.find("Failed to start Xray process\n") == std::string::npos) {
    // A loaded Wine can take longer than the 500 ms liveness wait to start the program at
    // all; it then dies as a running session does, and Stop cleans up.
    EXPECT_NE(err.find("Xray process terminated unexpectedly\n"), std::string::npos) << err;
    runner_.Stop();
  } else {
    EXPECT_NE(err.find("Failed to start Xray process\n"), std::string::npos) << err;
    EXPECT_FALSE(ProxyPointsAt(socks));
  }
  EXPECT_EQ(world_.TempConfigFiles(), 0);

  ASSERT_TRUE(runner_.Start(UserConfig(socks)));
  EXPECT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
}

TEST_F(ProxySessionTest, AHangingStatisticsQueryDoesNotHangStop) {
  // A core without the API in process: the session falls back to the command, which hangs.
  ScopedEnv hang("CORVANE_XRAY_FAULT", std::string("hang-stats,no-stats-api"));
  const int socks = FreeLoopbackPort();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner_.Start(UserConfig(socks)));
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first query is under way
  const auto before = Clock::now();
  runner_.Stop();
  const auto took = Clock::now() - before;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(Ms(took), 3000 + 1500);
  EXPECT_NE(err.find("RunXrayApiCommand: Timeout waiting for command: api statsquery -s 127.0.0.1:"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" not usable (grpc-status 12: unknown service xray.app.stats.command.StatsService); reading "
                     "traffic with \"api statsquery\" for the rest of this session\n"),
            std::string::npos)
      << err;
  // The timed-out query was ended, not left behind.
  EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 0; }, 1000));
  EXPECT_TRUE(ProxyIsDirect());
}

TEST_F(ProxySessionTest, TheApiAddressComesFromTheSessionsOwnFile) {
  const int socks = FreeLoopbackPort();
  const int api = FreeLoopbackPort();
  const std::string apiMember = "  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" + std::to_string(api) +
                                "\", \"services\": [\"StatsService\"]},\n  \"stats\": {},\n";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runner_.Start(UserConfig(socks, apiMember)));
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runner_.ApiAddress(), "127.0.0.1:" + std::to_string(api));
  EXPECT_NE(err.find("Detected Xray API address: 127.0.0.1:" + std::to_string(api) + "\n"), std::string::npos);
  EXPECT_NE(err.find("System proxy set to localhost:" + std::to_string(socks) + "\n"), std::string::npos);
}

// A configuration with its own "api" member (no "listen") and its own API inbound: the
// counters are read there, each relayed byte once. A later file that exposes no API gets the
// default address, not the earlier session's.
TEST_F(ProxySessionTest, ItsOwnApiInboundIsWhereTheCountersAreRead) {
  TestHttpServer http;
  const int socks = FreeLoopbackPort();
  const int api = FreeLoopbackPort();
  const std::string own = "  \"api\": {\"tag\": \"api\", \"services\": [\"StatsService\"]},\n  \"stats\": {},\n";
  std::string config = UserConfig(socks, own);
  const std::string inbounds = "\"inbounds\": [\n";
  config.insert(config.find(inbounds) + inbounds.size(),
                "    {\"port\": " + std::to_string(api) +
                    ", \"listen\": \"127.0.0.1\", \"protocol\": \"dokodemo-door\", \"tag\": \"api\",\n"
                    "     \"settings\": {\"address\": \"127.0.0.1\"}},\n");
  ASSERT_TRUE(runner_.Start(config, false));
  ASSERT_TRUE(Eventually([&] { return runner_.SessionSocksPort() == socks; }, 6000));
  EXPECT_EQ(runner_.ApiAddress(), "127.0.0.1:" + std::to_string(api));
  std::size_t sent = 0;
  const std::string response = FetchThroughSocks(socks, http.port(), "/own-api", sent);
  ASSERT_EQ(response, http.ResponseFor("GET"));
  std::int64_t up = -1, down = -1;
  EXPECT_TRUE(Eventually([&] {
    runner_.GetTrafficStats(up, down);
    return up == static_cast<std::int64_t>(sent) && down == static_cast<std::int64_t>(response.size());
  }, 5000)) << up << " " << down;
  runner_.Stop();

  const std::string none = "  \"api\": {\"services\": [\"StatsService\"]},\n";
  ASSERT_TRUE(runner_.Start(UserConfig(socks, none), false));
  ASSERT_TRUE(Eventually([&] { return runner_.SessionSocksPort() != 0; }, 6000));
  EXPECT_EQ(runner_.ApiAddress(), "127.0.0.1:10085");
}

}  // namespace
}  // namespace corvane
