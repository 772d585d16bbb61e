// The delay probe through the xray stand-in's SOCKS inbound: http and https answers,
// URL rules, dead and silent servers, and the one-off instance beside a running session.
#include "core/proxy/delay_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/proxy/system_proxy.h"
#include "core/proxy/xray_runner.h"
#include "tests/proxy/http_server.h"
#include "tests/proxy/proxy_world.h"
#include "tests/proxy/tls_server.h"
#include "tests/standins/standin_os.h"

namespace corvane {
namespace {

using testing::Eventually;
using testing::FetchThroughSocks;
using testing::FreeLoopbackPort;
using testing::ProxyPointsAt;
using testing::ProxyWorld;
using testing::ScopedEnv;
using testing::TestHttpServer;
using testing::TestTlsServer;
using testing::UserConfig;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kShortPhaseMs = 1000;

TEST(SplitProbeUrl, UrlRules) {
  const std::string longHost(255, 'h');
  const std::string longPath(2046, 'p');
  struct Case {
    std::string url;
    bool ok;
    bool https;
    std::string host;
    int port;
    std::string target;
  };
  const Case cases[] = {
      {"http://example.test/generate_204", true, false, "example.test", 80, "/generate_204"},
      {"https://example.test", true, true, "example.test", 443, "/"},
      {"HTTPS://Example.test:8443/a/b?x=1#frag", true, true, "Example.test", 8443, "/a/b?x=1"},
      {"http://user:secret@example.test/", true, false, "example.test", 80, "/"},
      {"http://[::1]:8080/", true, false, "::1", 8080, "/"},
      {"http://example.test?q", true, false, "example.test", 80, "/?q"},
      {"http://" + longHost + "/", true, false, longHost, 80, "/"},
      {"http://h/" + longPath, true, false, "h", 80, "/" + longPath},
      // A part that does not fit its buffer, no scheme, another scheme, a bad port.
      {"http://" + longHost + "h/", false, false, "", 0, ""},
      {"http://h/" + longPath + "p", false, false, "", 0, ""},
      {"example.test/generate_204", false, false, "", 0, ""},
      {"127.0.0.1:80/", false, false, "", 0, ""},
      {"ftp://example.test/", false, false, "", 0, ""},
      {"http:///path", false, false, "", 0, ""},
      {"http://example.test:0/", false, false, "", 0, ""},
      {"http://example.test:65536/", false, false, "", 0, ""},
      {"http://example.test:80x/", false, false, "", 0, ""},
      {"http://exa mple.test/", false, false, "", 0, ""},
      {"http://example.test/a b", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    const auto parts = SplitProbeUrl(c.url);
    ASSERT_EQ(parts.has_value(), c.ok) << c.url;
    if (!parts) continue;
    EXPECT_EQ(parts->https, c.https) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->target, c.target) << c.url;
  }
}

class DelayProbeTest : public ::testing::Test {
 protected:
  // The product's limits, except that a loaded Wine needs longer than the fixed warm-up to
  // start a program; only the failure cases below cut the phase limit.
  DelayProbeTest() { runner_.SetProbeWaitsForTest({kProbePhaseMs, testing::RunningUnderWine() ? 5000u : 1200u, 3000}); }
  ~DelayProbeTest() override { runner_.Stop(); }

  // A running session; its SOCKS port.
  int StartSession() {
    const int socks = FreeLoopbackPort();
    EXPECT_TRUE(runner_.Start(UserConfig(socks)));
    EXPECT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
    return socks;
  }

  ProxyWorld world_;
  XrayRunner runner_{world_.xray()};
};

TEST_F(DelayProbeTest, HttpThroughTheSessionAnswersAndSendsAHeadRequest) {
  TestHttpServer http;
  const int socks = StartSession();
  const std::string url = "http://localhost:" + std::to_string(http.port()) + "/generate_204?probe=1#x";
  const std::int32_t delay = ProbeDelay(static_cast<std::uint16_t>(socks), url);
  EXPECT_GT(delay, 0);
  EXPECT_EQ(http.requests(), 1);
  const std::string request = http.lastRequest();
  EXPECT_EQ(request.rfind("HEAD /generate_204?probe=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: localhost:" + std::to_string(http.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nUser-Agent: Corvane/1.0\r\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return runner_.GetConnectedServerDelay(url) > 0; }, 2000));
  EXPECT_GE(http.requests(), 2);
}

TEST_F(DelayProbeTest, HttpsIsTlsOverTheSocksConnectionAndChecksTheCertificate) {
  if (!TestTlsServer::Available()) GTEST_SKIP() << "no TLS test server in this build (plain http covers the probe)";
  const auto caFile = world_.root() / "test-ca.pem";
  TestTlsServer https(caFile);
  const std::string url = "https://localhost:" + std::to_string(https.port()) + "/";
  const auto empty = world_.root() / "no-roots.pem";
  testing::WriteFileBytes(empty, "");
  // The trust store is chosen through the environment, which the session's own threads read
  // when they start programs: change it only while no session runs.
  {
    ScopedEnv trust("SSL_CERT_FILE", caFile.string());
    const int socks = StartSession();
    EXPECT_GT(ProbeDelay(static_cast<std::uint16_t>(socks), url), 0);  // a 404 counts
    EXPECT_EQ(https.requests(), 1);
    runner_.Stop();
  }
  // A server whose certificate nothing trusts gives no answer.
  {
    ScopedEnv distrust("SSL_CERT_FILE", empty.string());
    const int socks = StartSession();
    EXPECT_EQ(ProbeDelay(static_cast<std::uint16_t>(socks), url, kShortPhaseMs), -1);
    EXPECT_EQ(https.requests(), 1);
    runner_.Stop();
  }
}

TEST_F(DelayProbeTest, FailuresAnswerMinusOne) {
  TestHttpServer http;
  const int socks = StartSession();
  const std::string port = std::to_string(http.port());
  const struct {
    int socksPort;
    std::string url;
  } cases[] = {
      {FreeLoopbackPort(), "http://127.0.0.1:" + port + "/"},        // nothing on the SOCKS port
      {socks, "127.0.0.1:" + port + "/"},                            // no scheme
      {socks, "http://" + std::string(256, 'a') + ":" + port + "/"},  // host longer than its buffer
      {socks, "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"},  // the far side refuses
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProbeDelay(static_cast<std::uint16_t>(c.socksPort), c.url, kShortPhaseMs), -1) << c.url;
  EXPECT_EQ(http.requests(), 0);
}

TEST_F(DelayProbeTest, ASilentServerAnswersMinusOneAfterTheLimit) {
  TestHttpServer silent(TestHttpServer::Mode::kSilent);
  const int socks = StartSession();
  const auto start = Clock::now();
  EXPECT_EQ(ProbeDelay(static_cast<std::uint16_t>(socks), "http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                       kShortPhaseMs),
            -1);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, kShortPhaseMs);
  EXPECT_LT(took, kShortPhaseMs + 2000);
  EXPECT_TRUE(Eventually([&] { return silent.requests() == 1; }, 1000));
}

TEST_F(DelayProbeTest, OneOffProbeMovesOffTheSessionsPortAndTheSessionKeepsWorking) {
  TestHttpServer http;
  const int socks = StartSession();
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
  EXPECT_GT(runner_.GetServerDelay(UserConfig(socks), url), 0);
  EXPECT_EQ(http.requests(), 1);
  EXPECT_TRUE(runner_.IsRunning());
  std::size_t sent = 0;
  EXPECT_EQ(FetchThroughSocks(socks, http.port(), "/after", sent), http.ResponseFor("GET"));
  EXPECT_TRUE(ProxyPointsAt(socks));
  // A port held by something that speaks no SOCKS: only a moved instance can answer.
  const standin::Socket holder = standin::ListenTcp("127.0.0.1", 0);
  const int held = standin::LocalPort(holder);
  EXPECT_GT(runner_.GetServerDelay(UserConfig(held), url), 0);
  standin::CloseSocket(holder);
  EXPECT_EQ(http.requests(), 3);
  // The one-off instances and their files are gone; the session's remain.
  EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 1; }, 2000));
  EXPECT_EQ(world_.TempConfigFiles(), 1);
}

TEST_F(DelayProbeTest, ConnectedProbeUsesThePortTheSessionReallyListensOn) {
  TestHttpServer http;
  const standin::Socket holder = standin::ListenTcp("127.0.0.1", 0);
  const int held = standin::LocalPort(holder);
  ASSERT_TRUE(runner_.Start(UserConfig(held)));
  ASSERT_TRUE(Eventually([&] {
    SystemProxySettings s;
    return ReadSystemProxy(s) && s.server.rfind("socks=localhost:", 0) == 0 && s.server != "socks=localhost:" + std::to_string(held);
  }, 3000));
  // The statistics client, which the connected probe requires, follows the proxy step.
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
  EXPECT_TRUE(Eventually([&] { return runner_.GetConnectedServerDelay(url) > 0; }, 2000));
  EXPECT_GE(http.requests(), 1);
  standin::CloseSocket(holder);
}

TEST_F(DelayProbeTest, WithoutASessionOnlyTheOneOffProbeAnswers) {
  TestHttpServer http;
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/";
  EXPECT_EQ(runner_.GetConnectedServerDelay(url), -1);
  EXPECT_EQ(runner_.GetServerDelay("{\"inbounds\": [}", url), -1);
  EXPECT_GT(runner_.GetServerDelay(UserConfig(FreeLoopbackPort()), url), 0);
  EXPECT_EQ(world_.TempConfigFiles(), 0);
  EXPECT_TRUE(Eventually([&] { return world_.RunningStandins() == 0; }, 2000));
}

}  // namespace
}  // namespace corvane
