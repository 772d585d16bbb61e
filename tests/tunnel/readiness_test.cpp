// The session's waits end when what they wait for is there: the wait helper itself, the
// loopback port question, and each wait of a session over the stand-ins and a fake network
// (which one ended by its condition, which one ran its whole time). Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/net/loopback_port.h"
#include "core/os/wait.h"
#include "tests/standins/standin_os.h"
#include "tests/tunnel/session_fixture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using os::WaitEnd;

TEST(WaitUntil, EndsByConditionStopOrDeadline) {
  struct Case {
    const char* name;
    int readyOnCall;  // the condition says yes from this call on; 0: never; -1: no condition
    int stopOnCall;   // keepGoing says no from this call on; 0: never
    WaitEnd end;
    int readyCalls;   // how often the condition was asked (-1: not checked)
  };
  const Case cases[] = {
      {"ready at once", 1, 0, WaitEnd::kReady, 1},
      {"ready on the third look", 3, 0, WaitEnd::kReady, 3},
      {"stopped before anything", 1, 1, WaitEnd::kStopped, 0},
      {"stopped while waiting", 0, 3, WaitEnd::kStopped, 2},
      {"never ready", 0, 0, WaitEnd::kTimedOut, -1},
      {"no condition", -1, 0, WaitEnd::kTimedOut, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int readyCalls = 0, goCalls = 0;
    std::function<bool()> ready;
    if (c.readyOnCall >= 0) ready = [&] { return ++readyCalls >= c.readyOnCall && c.readyOnCall > 0; };
    // Generous limit where the case must end before it; short where it must run out.
    const auto limit = c.end == WaitEnd::kTimedOut ? 60ms : 60s;
    const auto start = std::chrono::steady_clock::now();
    const WaitEnd end = os::WaitUntil(limit, 5ms, [&] { return !(c.stopOnCall > 0 && ++goCalls >= c.stopOnCall); }, ready);
    EXPECT_EQ(end, c.end);
    if (c.readyCalls >= 0) {
      EXPECT_EQ(readyCalls, c.readyCalls);
    }
    if (c.end == WaitEnd::kTimedOut) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
  }
}

TEST(LoopbackPortAccepts, OnlyAListeningPortAnswers) {
  standin::NetInit();
  const standin::Socket listener = standin::ListenTcp("127.0.0.1", 0);
  ASSERT_NE(listener, standin::kNoSocket);
  const int port = standin::LocalPort(listener);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(LoopbackPortAccepts(static_cast<std::uint16_t>(port), 2000));
  standin::CloseSocket(listener);
  EXPECT_FALSE(LoopbackPortAccepts(static_cast<std::uint16_t>(port), 200));
  EXPECT_FALSE(LoopbackPortAccepts(static_cast<std::uint16_t>(testing::FreeLoopbackPort()), 200));
}

class SessionWaits : public testing::SessionTest {};

// Which waits end by their condition. The commands and lines of the session stay those of
// the fixed waits (the other tests of the engine check them); only where a wait ends moves.
TEST_F(SessionWaits, EachWaitEndsWhenItsThingIsThere) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeNet&)> setup;
    std::string fault;  // the Xray stand-in's, from the configuration
    std::map<std::string, std::string> ends;
    bool ready;
  };
  const Case cases[] = {
      {"everything comes at once", [](testing::FakeNet&) {}, "",
       {{"xray-settle", "ready"}, {"enable-settle", "ready"}, {"address-settle", "ready"}, {"route-settle", "ready"},
        {"dns-settle", "timeout"}},
       true},
      {"address and route late", [](testing::FakeNet& n) {
         n.addressCommandsLost = 1;
         n.routeCommandsLost = 1;
       }, "",
       {{"address-settle", "timeout"}, {"address-retry", "ready"}, {"route-settle", "timeout"}, {"route-retry", "ready"},
        {"dns-settle", "timeout"}},
       true},
      {"adapter stays down", [](testing::FakeNet& n) { n.adapterUp = false; }, "",
       {{"enable-settle", "timeout"}, {"address-settle", "ready"}}, true},
      // Xray gone: nothing to settle; the adapter wait reports it as before.
      {"xray exits at once", [](testing::FakeNet&) {}, "exit-now", {{"xray-settle", "ready"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_.addressCommands = 0;
    net_.routeCommands = 0;
    net_.addressCommandsLost = 0;
    net_.routeCommandsLost = 0;
    net_.adapterUp = true;
    c.setup(net_);
    callbacks_ = 0;
    // The waits at their own length: a Windows program under Wine may take longer to serve
    // its port than a shortened wait allows.
    MakeService([](tunnel::SessionEnv& env) { env.waitDivisor = 1; });
    const std::size_t from = events_.Size();
    const std::string extra = c.fault.empty() ? "" : "  \"corvaneStandinFault\": \"" + c.fault + "\",\n";
    ASSERT_EQ(service_->Start(testing::ClientConfig(socksPort_, "203.0.113.10", "", {}, extra)), "");
    if (c.ready) {
      ASSERT_TRUE(WaitReady());
      ASSERT_TRUE(testing::Eventually([&] { return events_.Has("wait:monitor", from); }));
    } else {
      ASSERT_TRUE(WaitCallbacks(1));
      EXPECT_TRUE(events_.Has("err:VPN Service: Xray exited before Corvane adapter appeared", from));
    }
    for (const auto& [wait, how] : c.ends) {
      // Under Wine a loaded machine can take longer than the whole wait to start a Windows
      // program; the world test and the native run show this wait ending by its condition.
      if (wait == "xray-settle" && testing::RunningUnderWine() && events_.Has("end:xray-settle:timeout", from)) continue;
      EXPECT_TRUE(events_.Has("end:" + wait + ":" + how, from)) << wait << " " << how;
    }
    // The port line still comes after the first wait, as it did.
    std::size_t settled = events_.IndexOf("end:xray-settle:ready", from);
    if (settled == std::string::npos) settled = events_.IndexOf("end:xray-settle:timeout", from);
    ASSERT_NE(settled, std::string::npos);
    const auto detected = events_.IndexOf(
        "err:VPN Service: Xray SOCKS port detected as " + std::to_string(socksPort_), from);
    EXPECT_GT(detected, settled);
    service_.reset();
    EXPECT_EQ(callbacks_.load(), 1);
  }
}

}  // namespace
}  // namespace corvane
