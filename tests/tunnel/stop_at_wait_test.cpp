// A Stop or an Abort that arrives while the session waits ends the session at that wait:
// the next step never runs, nothing is added after the cleanup began, the callback runs once,
// and no process or temporary file stays behind. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <thread>

#include "tests/tunnel/session_fixture.h"

namespace corvane {
namespace {

using testing::Eventually;

struct WaitCase {
  const char* wait;
  std::function<void(testing::FakeNet&)> setup;
  std::string nextStep;  // an event that would come right after the wait
};

bool Adds(const std::string& event) {
  if (event.rfind("cmd:", 0) != 0) return false;
  const std::string command = event.substr(4);
  return command.rfind("route ADD", 0) == 0 || (command.rfind("netsh", 0) == 0 && command.find("delete") == std::string::npos);
}

const std::vector<WaitCase>& Cases() {
  static const std::vector<WaitCase> cases = {
      {"xray-settle", [](testing::FakeNet&) {}, "err:VPN Service: Xray SOCKS port detected as"},
      {"adapter", [](testing::FakeNet& n) { n.adapterAppears = false; },
       "cmd:netsh interface set interface name=\"Corvane\" admin=ENABLED"},
      {"enable-settle", [](testing::FakeNet&) {}, "err:VPN Service: Configuring TUN interface..."},
      {"address-settle", [](testing::FakeNet&) {}, "err:VPN Service: Extracting server address:"},
      {"address-retry", [](testing::FakeNet& n) { n.addressCommandsLost = 1; }, "err:VPN Service: Extracting server address:"},
      {"route-settle", [](testing::FakeNet&) {}, "log:Corvane tunnel ready (default route verified)"},
      {"route-retry", [](testing::FakeNet& n) { n.routeCommandsLost = 1; }, "log:Corvane tunnel ready (default route verified)"},
      {"dns-settle", [](testing::FakeNet&) {}, "err:VPN Service: Configuring DNS servers for TUN interface..."},
      {"monitor", [](testing::FakeNet&) {}, "err:Xray process exited unexpectedly"},
  };
  return cases;
}

class StopAtWait : public testing::SessionTest, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(StopAtWait, EndsTheSessionThere) {
  const WaitCase& c = Cases()[std::get<0>(GetParam())];
  const bool abort = std::get<1>(GetParam());
  c.setup(net_);
  HoldAt(c.wait);
  MakeService();
  ASSERT_EQ(StartDefault(), "");
  ASSERT_TRUE(WaitHeld());
  const std::size_t stopAt = events_.Size();

  if (abort) {
    service_->Abort();
    EXPECT_FALSE(service_->IsTunnelReady());
    ASSERT_TRUE(WaitCallbacks(1));  // the session ends by itself; nothing joined it
    EXPECT_EQ(TempConfigs().size(), 1u);
    service_->Stop();
  } else {
    service_->Stop();
  }
  EXPECT_EQ(callbacks_.load(), 1);
  EXPECT_FALSE(service_->IsTunnelReady());

  const auto all = events_.All();
  for (std::size_t i = stopAt; i < all.size(); ++i) {
    EXPECT_FALSE(Adds(all[i])) << all[i];
    EXPECT_NE(all[i].rfind(c.nextStep, 0), 0u) << all[i];
  }
  // Stop (or Abort) began with the stray processes, then cleaned the network (the session
  // thread's own teardown runs beside it once released).
  ASSERT_GT(all.size(), stopAt);
  EXPECT_EQ(all[stopAt], "kill-stale");
  const auto commands = events_.With("cmd:", stopAt);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"");
  // The wait itself ended by the stop, not by its condition or its time.
  const std::string wait = c.wait;
  if (wait != "adapter" && wait != "monitor") {
    EXPECT_TRUE(events_.Has("end:" + wait + ":stopped", stopAt)) << wait;
  }
  if (std::string(c.wait) == "adapter") {
    EXPECT_TRUE(events_.Has("err:VPN Service: Corvane adapter did not appear in time", stopAt));
    EXPECT_TRUE(events_.Has("log:Corvane adapter did not appear within 20s", stopAt));
  }
  // Whatever the session had recorded is deleted.
  if (events_.Has("cmd:route ADD 203.0.113.10 MASK 255.255.255.255 192.0.2.1 METRIC 1")) {
    EXPECT_TRUE(events_.Has("cmd:route DELETE 203.0.113.10", stopAt));
  }
  if (events_.Has("cmd:route ADD 198.51.100.7 MASK 255.255.255.255 192.0.2.1 METRIC 1")) {
    EXPECT_TRUE(events_.Has("cmd:route DELETE 198.51.100.7", stopAt));
  }
  EXPECT_TRUE(TempConfigs().empty());
  EXPECT_TRUE(Eventually([&] { return WorldProcesses().empty(); }));
  EXPECT_EQ(events_.With("callback").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryWait, StopAtWait,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 9), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& param) {
                           std::string name = Cases()[std::get<0>(param.param)].wait;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name + (std::get<1>(param.param) ? "_abort" : "_stop");
                         });

// Stops and aborts from another thread at random moments of a session, many times: the
// engine's own locking keeps the child records and the routing fields to one thread at a time.
class StopAnyMoment : public testing::SessionTest {};

TEST_F(StopAnyMoment, StopsAndAbortsAtAnyMoment) {
  MakeService();
  for (int round = 0; round < 12; ++round) {
    ASSERT_EQ(StartDefault(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
    if (round % 3 == 1) {
      service_->Abort();
      service_->Abort();
    }
    service_->Stop();
    EXPECT_FALSE(service_->IsTunnelReady());
    EXPECT_EQ(callbacks_.load(), round + 1);
    EXPECT_TRUE(TempConfigs().empty());
  }
  EXPECT_TRUE(Eventually([&] { return WorldProcesses().empty(); }));
}

}  // namespace
}  // namespace corvane
