/*
 * Exercises VpnController, which owns an optional proxy engine and an optional tunnel engine. It
 * routes Start, Stop, cleanup and queries to one of them by the recorded mode, and passes
 * session-end reports on to an unexpected-exit listener. The fakes write every session call into a
 * shared CallLog, so each test compares the exact call sequence a controller action produces. A
 * parameterised table covers Start's input check and mode switching. The other tests cover
 * mode-dependent queries, missing engines, listener counts, late session ends, destruction and
 * concurrent callers.
 */
#include "core/controller/vpn_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/controller/fake_engines.h"

namespace corvane {
namespace {

using corvane::testing::CallLog;
using corvane::testing::FakeProxy;
using corvane::testing::FakeTunnel;
using Calls = std::vector<std::string>;

// Start returns this text when the first non-blank character is neither "{" nor "["; only that
// character is checked, and an accepted config reaches the engine with its leading blanks intact.
constexpr char kInvalid[] = "Invalid VPN configuration. The server config could not be parsed.";

// Raw pointers to the fakes are kept before ownership moves into the controller, so tests can
// reconfigure the engines later. The log is declared before the controller, so it outlives it and
// can still record the Stop made by the controller's destructor. The adapter probe records its
// call and always answers true.
struct Rig {
  explicit Rig(bool withProxy = true, bool withTunnel = true) {
    auto p = withProxy ? std::make_unique<FakeProxy>(log) : nullptr;
    auto t = withTunnel ? std::make_unique<FakeTunnel>(log) : nullptr;
    proxy = p.get();
    tunnel = t.get();
    controller = std::make_unique<VpnController>(std::move(p), std::move(t), [this] {
      log.Add("probe.Adapter");
      return true;
    });
  }
  CallLog log;
  FakeProxy* proxy = nullptr;
  FakeTunnel* tunnel = nullptr;
  std::unique_ptr<VpnController> controller;
};

struct StartCase {
  const char* name;
  std::function<void(Rig&)> before;  // sets up the previous session and the engines
  std::string config;
  bool proxyOnly;
  bool result;
  std::string error;
  Calls calls;  // engine calls made by this start
  bool runningAfter;
};

class ControllerStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ControllerStart, RoutesAndAnswers) {
  const StartCase& c = GetParam();
  Rig rig;
  if (c.before) c.before(rig);
  // The setup's own calls are discarded, so only the calls made by the Start under test are
  // compared.
  rig.log.Take();
  // The sentinel shows that a successful Start leaves the error string unwritten.
  std::string error = "untouched";
  EXPECT_EQ(rig.controller->Start(c.config, c.proxyOnly, &error), c.result);
  EXPECT_EQ(error, c.result ? "untouched" : c.error);
  EXPECT_EQ(rig.log.Take(), c.calls);
  EXPECT_EQ(rig.controller->IsRunning(), c.runningAfter);
}

// Both helpers start from the minimal "{}" config and abort the test case if the controller
// refuses it.
const auto startProxy = [](Rig& r) { ASSERT_TRUE(r.controller->Start("{}", true)); };
const auto startTunnel = [](Rig& r) { ASSERT_TRUE(r.controller->Start("{}", false)); };

// Even a refused config first stops the previous session in its recorded mode. A change of mode
// stops the other engine before starting. A proxy refusal text is returned before Start is called
// on the proxy engine, while a tunnel engine's refusal text is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ControllerStart,
    ::testing::Values(
        StartCase{"BlanksBeforeBrace", nullptr, " \t\r\n{\"a\":1}", false, true, "", {"tunnel.Start  \t\r\n{\"a\":1}"},
                  true},
        StartCase{"BracketAlone", nullptr, "[", true, true, "", {"proxy.Start ["}, true},
        StartCase{"Empty", nullptr, "", false, false, kInvalid, {}, false},
        StartCase{"BlanksOnly", nullptr, " \r\n\t", true, false, kInvalid, {}, false},
        StartCase{"OtherFirstChar", nullptr, "x{}", false, false, kInvalid, {}, false},
        StartCase{"RefusedStillEndsProxySession", startProxy, "", false, false, kInvalid, {"proxy.Stop"}, false},
        StartCase{"RefusedStillEndsTunnelSession", startTunnel, "nope", true, false, kInvalid, {"tunnel.Stop"},
                  false},
        StartCase{"TunnelAfterProxyStopsProxyFirst", startProxy, "{}", false, true, "",
                  {"proxy.Stop", "tunnel.Start {}"}, true},
        StartCase{"ProxyAfterTunnelStopsTunnelFirst", startTunnel, "{}", true, true, "",
                  {"tunnel.Stop", "proxy.Start {}"}, true},
        StartCase{"ProxyAfterAProxySessionEndedOnItsOwn",
                  [](Rig& r) {
                    // The proxy session has already ended on its own, yet the next Start still
                    // calls proxy.Stop before starting again.
                    ASSERT_TRUE(r.controller->Start("{}", true));
                    r.proxy->EndOnItsOwn();
                  },
                  "{}", true, true, "", {"proxy.Stop", "proxy.Start {}"}, true},
        StartCase{"ConfigurationTheProxyEngineCannotServe",
                  [](Rig& r) { r.proxy->refusal = "The configuration has no SOCKS or HTTP inbound"; }, "{}", true,
                  false, "The configuration has no SOCKS or HTTP inbound", {}, false},
        StartCase{"ProxyEngineRefuses", [](Rig& r) { r.proxy->accept = false; }, "{}", true, false,
                  "Could not start proxy mode. Ensure xray.exe is in the xray folder next to corvane.exe.",
                  {"proxy.Start {}"}, false},
        StartCase{"TunnelEngineTextUnchanged", [](Rig& r) { r.tunnel->refusal = "xray.exe not found: X"; }, "{}",
                  false, false, "xray.exe not found: X", {"tunnel.Start {}"}, false}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });

TEST(Controller, StopAndCleanupRouteByRecordedMode) {
  Rig rig;
  // A refused Start still records the mode, so the later Stop goes to the proxy engine;
  // ForceTunnelCleanup always aborts the tunnel engine.
  rig.controller->Stop();  // nothing ever started: the initial mode is tunnel
  EXPECT_EQ(rig.log.Take(), (Calls{"tunnel.Stop"}));

  rig.proxy->accept = false;
  EXPECT_FALSE(rig.controller->Start("{}", true));  // refused, but proxy mode is recorded
  rig.log.Take();
  rig.controller->Stop();
  EXPECT_EQ(rig.log.Take(), (Calls{"proxy.Stop"}));

  rig.controller->ForceTunnelCleanup();  // whatever the mode
  EXPECT_EQ(rig.log.Take(), (Calls{"tunnel.Abort"}));
}

// In proxy mode, IsTunnelReady follows the running flag and IsAdapterPresent answers false without
// asking the probe. Stats and delays come from the proxy engine.
TEST(Controller, QueriesFollowTheMode) {
  Rig rig;
  std::int64_t up = -1, down = -1;
  ASSERT_TRUE(rig.controller->Start("{}", true));
  rig.log.Take();
  EXPECT_TRUE(rig.controller->IsTunnelReady());  // proxy mode: the running flag
  EXPECT_FALSE(rig.controller->IsAdapterPresent());
  rig.controller->GetTrafficStats(up, down);
  EXPECT_EQ(up, 11);
  EXPECT_EQ(down, 12);
  EXPECT_EQ(rig.controller->GetConnectedServerDelay("u"), 22);
  EXPECT_EQ(rig.controller->GetServerDelay("{}", "u"), 21);
  EXPECT_EQ(rig.controller->GetCoreVersion(), "Xray 9.9.9");
  EXPECT_EQ(rig.log.Take(), Calls{});  // the probe was not asked in proxy mode

  ASSERT_TRUE(rig.controller->Start("{}", false));
  EXPECT_TRUE(rig.controller->IsTunnelReady());
  EXPECT_TRUE(rig.controller->IsAdapterPresent());
  rig.controller->GetTrafficStats(up, down);
  EXPECT_EQ(up, 31);
  EXPECT_EQ(down, 32);
  // A connected-server delay exists only in proxy mode; a server delay for a given config is
  // always asked of the proxy engine.
  EXPECT_EQ(rig.controller->GetConnectedServerDelay("u"), -1);
  EXPECT_EQ(rig.controller->GetServerDelay("{}", "u"), 21);
  rig.controller->Stop();
  EXPECT_FALSE(rig.controller->IsTunnelReady());
}

TEST(Controller, AbsentEnginesAnswerAsIfNothingRan) {
  // With both engines absent, each Start fails with a mode-specific message, and every query
  // returns its neutral value: 0 traffic, -1 delay or "Unknown".
  Rig rig(false, false);
  std::string error;
  EXPECT_FALSE(rig.controller->Start("{}", true, &error));
  EXPECT_EQ(error, "Proxy service is unavailable.");
  EXPECT_FALSE(rig.controller->IsTunnelReady());  // proxy mode recorded, not running
  EXPECT_FALSE(rig.controller->Start("{}", false, &error));
  EXPECT_EQ(error, "VPN service is unavailable.");
  std::int64_t up = -1, down = -1;
  rig.controller->GetTrafficStats(up, down);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(rig.controller->IsTunnelReady());
  EXPECT_FALSE(rig.controller->IsAdapterPresent());
  EXPECT_EQ(rig.controller->GetServerDelay("{}", "u"), -1);
  EXPECT_EQ(rig.controller->GetConnectedServerDelay("u"), -1);
  EXPECT_EQ(rig.controller->GetCoreVersion(), "Unknown");
  rig.controller->Stop();
  rig.controller->ForceTunnelCleanup();
  EXPECT_EQ(rig.log.Take(), Calls{});
}

TEST(Controller, OneListenerCallPerSessionOfEitherEngine) {
  Rig rig;
  std::atomic<int> calls{0};
  // The listener runs once per session end, whether the stop was requested or the session ended by
  // itself. A later Stop after a self-ended session adds no further call.
  rig.controller->SetUnexpectedExitListener([&] { calls.fetch_add(1); });

  // A requested stop: the listener runs on the session thread before Stop returns.
  ASSERT_TRUE(rig.controller->Start("{}", false));
  rig.controller->Stop();
  EXPECT_EQ(calls.load(), 1);

  // A session that ends on its own clears running.
  ASSERT_TRUE(rig.controller->Start("{}", false));
  EXPECT_TRUE(rig.controller->IsRunning());
  rig.tunnel->EndOnItsOwn();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(rig.controller->IsRunning());
  rig.controller->Stop();
  EXPECT_EQ(calls.load(), 2);

  // A proxy session reports its end the same way: a dead core ends the session.
  ASSERT_TRUE(rig.controller->Start("{}", true));
  rig.controller->Stop();
  EXPECT_EQ(calls.load(), 3);
  ASSERT_TRUE(rig.controller->Start("{}", true));
  EXPECT_TRUE(rig.controller->IsRunning());
  EXPECT_TRUE(rig.controller->IsTunnelReady());
  rig.proxy->EndOnItsOwn();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_FALSE(rig.controller->IsRunning());
  EXPECT_FALSE(rig.controller->IsTunnelReady());
  rig.controller->Stop();
  EXPECT_EQ(calls.load(), 4);
}

TEST(Controller, SessionThatEndsDuringStartLeavesRunningClear) {
  Rig rig;
  // The fake's session thread ends and reports before Start returns; Start still succeeds, but the
  // report must leave running cleared.
  rig.tunnel->endAtOnce = true;
  EXPECT_TRUE(rig.controller->Start("{}", false));
  EXPECT_FALSE(rig.controller->IsRunning());
}

TEST(Controller, LateTunnelEndAfterAbortKeepsAProxySessionRunning) {
  // An end report from an aborted tunnel session arrives while a proxy session runs; it must not
  // clear the proxy session's running flag.
  Rig rig;
  ASSERT_TRUE(rig.controller->Start("{}", false));
  rig.controller->ForceTunnelCleanup();  // the session thread is not waited for
  ASSERT_TRUE(rig.controller->Start("{}", true));
  rig.tunnel->EndOnItsOwn();
  EXPECT_TRUE(rig.controller->IsRunning());
}

TEST(Controller, DestructorEndsARunningSession) {
  // Destroying the controller stops the tunnel session, and that stop's end report reaches the
  // listener exactly once.
  Rig rig;
  std::atomic<int> calls{0};
  rig.controller->SetUnexpectedExitListener([&] { calls.fetch_add(1); });
  ASSERT_TRUE(rig.controller->Start("{}", false));
  rig.log.Take();
  rig.controller.reset();
  EXPECT_EQ(rig.log.Take(), (Calls{"tunnel.Stop"}));
  EXPECT_EQ(calls.load(), 1);
}

// Start, Stop and cleanup from several threads, queries from another: the engines never see
// two session calls at once (run under ThreadSanitizer as well).
TEST(Controller, OverlappingCallersAreSerialised) {
  // The 1 ms start delay widens the window in which calls could overlap. Each caller thread
  // offsets its cycle by t, so the three threads issue different operations at the same moment
  // while the reader thread polls the queries.
  Rig rig;
  rig.proxy->startDelay = std::chrono::milliseconds(1);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::int64_t up, down;
      rig.controller->GetTrafficStats(up, down);
      (void)rig.controller->IsRunning();
      (void)rig.controller->IsTunnelReady();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        switch ((i + t) % 4) {
          case 0: rig.controller->Start("{}", true); break;
          case 1: rig.controller->Start("{}", false); break;
          case 2: rig.controller->Stop(); break;
          default: rig.controller->ForceTunnelCleanup(); break;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  done = true;
  reader.join();
  EXPECT_EQ(rig.log.Overlaps(), 0);
}

}  // namespace
}  // namespace corvane
