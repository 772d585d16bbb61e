// The in-process statistics client against a real gRPC server (grpcio, started beside this
// program by with_grpc_server.sh) and against hand-made HTTP/2 faults, over loopback; the same
// program runs natively and, in the Windows build, under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/proxy/probe_channel.h"
#include "core/stats/stats_api_client.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Ports {
  int grpc = 0, control = 0, raw = 0;
};

Ports ServerPorts() {
  Ports p;
  const char* text = std::getenv("CORVANE_GRPC_TEST_PORTS");
  if (text) std::istringstream(text) >> p.grpc >> p.control >> p.raw;
  return p;
}

class StatsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = ServerPorts();
    ASSERT_NE(ports_.grpc, 0) << "run through with_grpc_server.sh (CORVANE_GRPC_TEST_PORTS)";
    ASSERT_EQ(Control("mode counters"), "ok");
  }

  // One command line to the server's control port, its answer line back.
  std::string Control(const std::string& request) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto channel = probe::ConnectLoopback(static_cast<unsigned short>(ports_.control), deadline);
    if (!channel) return "no control connection";
    const std::string line = request + "\n";
    if (!channel->SendAll(line.data(), line.size(), deadline)) return "send failed";
    std::string answer;
    char c = 0;
    while (channel->Recv(&c, 1, deadline) == 1 && c != '\n') answer.push_back(c);
    return answer;
  }

  std::string Address(int port) const { return "127.0.0.1:" + std::to_string(port); }

  Ports ports_;
  // The engines' side of a session's poll: the command's runs (it answers 1 up, 2 down) and
  // the log lines.
  int commandRuns = 0;
  std::vector<std::string> lines;
  SessionTrafficQuery::CommandQuery command = [this]() -> std::optional<TrafficTotals> {
    ++commandRuns;
    return TrafficTotals{1, 2};
  };
  SessionTrafficQuery::Log log = [this](const std::string& line) { lines.push_back(line); };
};

TEST_F(StatsApi, FixedCountersSumTheTaggedOutbounds) {
  StatsApiClient client(Address(ports_.grpc));
  const std::string before = Control("calls");
  const auto answer = client.Query();
  ASSERT_EQ(answer.outcome, StatsApiClient::Outcome::kOk) << answer.reason;
  EXPECT_EQ(answer.counters.size(), 7u);
  EXPECT_EQ(answer.counters.at("outbound>>>proxy>>>traffic>>>uplink"), 5000000000);
  EXPECT_EQ(answer.counters.at("outbound>>>blocked>>>traffic>>>uplink"), 0);
  const TrafficTotals totals = SumSessionTraffic(answer.counters);
  EXPECT_EQ(totals.uplink, 5000000020);
  EXPECT_EQ(totals.downlink, 16);
  // {pattern: "", reset: false} is the empty message; one call reached the handler.
  EXPECT_EQ(Control("request"), "-");
  EXPECT_EQ(std::stoi(Control("calls")), std::stoi(before) + 1);
  // Later calls go over the same client, again and again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Query().outcome, StatsApiClient::Outcome::kOk) << i;
}

TEST_F(StatsApi, AnErrorStatusIsAnErrorAndTheNextCallWorks) {
  StatsApiClient client(Address(ports_.grpc));
  ASSERT_EQ(Control("mode unimplemented"), "ok");
  auto answer = client.Query();
  EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kError);
  EXPECT_NE(answer.reason.find("grpc-status 12"), std::string::npos) << answer.reason;
  EXPECT_TRUE(answer.counters.empty());
  ASSERT_EQ(Control("mode counters"), "ok");
  answer = client.Query();
  EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kOk) << answer.reason;
}

TEST_F(StatsApi, ASlowAnswerFailsWithinTheLimitAndTheNextCallWorks) {
  StatsApiClient client(Address(ports_.grpc));
  ASSERT_EQ(client.Query().outcome, StatsApiClient::Outcome::kOk);
  ASSERT_EQ(Control("mode slow"), "ok");  // answers after 4.5 s
  const auto start = Clock::now();
  const auto answer = client.Query();
  const auto took = Clock::now() - start;
  EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kUnreachable);
  EXPECT_EQ(answer.reason, "no answer within the time limit");
  // Bounded by the 3000 ms limit, well before the server would answer.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4400));
  ASSERT_EQ(Control("mode counters"), "ok");
  const auto next = client.Query();
  EXPECT_EQ(next.outcome, StatsApiClient::Outcome::kOk) << next.reason;
}

TEST_F(StatsApi, ADroppedConnectionIsMadeAgainWithinTheCall) {
  StatsApiClient client(Address(ports_.grpc));
  ASSERT_EQ(client.Query().outcome, StatsApiClient::Outcome::kOk);
  ASSERT_EQ(Control("restart"), "ok");  // the server goes away with its connections, and comes back
  const auto answer = client.Query();
  EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kOk) << answer.reason;
  EXPECT_EQ(SumSessionTraffic(answer.counters).uplink, 5000000020);
}

TEST_F(StatsApi, ALargeAnswerPassesTheFlowControlWindows) {
  StatsApiClient client(Address(ports_.grpc));
  ASSERT_EQ(Control("mode many"), "ok");  // about 2 MiB
  const auto answer = client.Query();
  ASSERT_EQ(answer.outcome, StatsApiClient::Outcome::kOk) << answer.reason;
  EXPECT_EQ(answer.counters.size(), 40000u);
  EXPECT_EQ(SumSessionTraffic(answer.counters).uplink, 40000);
}

TEST_F(StatsApi, AnAnswerAboveSixteenMebibytesIsRefused) {
  StatsApiClient client(Address(ports_.grpc));
  ASSERT_EQ(Control("mode huge"), "ok");  // 17 MiB
  // Time enough for 16 MiB on a loaded machine: the refusal, not the clock, must end the call.
  client.limitMs = 30000;
  const auto answer = client.Query();
  EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kUnreachable);
  EXPECT_EQ(answer.reason, "answer larger than the limit");
  ASSERT_EQ(Control("mode counters"), "ok");
  EXPECT_EQ(client.Query().outcome, StatsApiClient::Outcome::kOk);
}

TEST_F(StatsApi, HandMadeFaultsNeverHangOrPassAsCounters) {
  struct Case {
    const char* raw;
    StatsApiClient::Outcome outcome;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"bad-hpack", StatsApiClient::Outcome::kUnreachable, "malformed header block"},
      {"big-frame", StatsApiClient::Outcome::kUnreachable, "frame larger than the allowed size"},
      {"bad-settings", StatsApiClient::Outcome::kUnreachable, "malformed SETTINGS frame"},
      {"garbage", StatsApiClient::Outcome::kUnreachable, ""},
      {"close", StatsApiClient::Outcome::kUnreachable, "connection closed"},
      {"goaway", StatsApiClient::Outcome::kUnreachable, "server going away"},
      {"rst", StatsApiClient::Outcome::kUnreachable, "stream reset by the server (code 2)"},
      {"bad-message", StatsApiClient::Outcome::kError, "malformed answer"},
      {"no-trailers", StatsApiClient::Outcome::kUnreachable, "answer without grpc-status"},
      {"continuation", StatsApiClient::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Control(std::string("raw ") + c.raw), "ok");
    StatsApiClient client(Address(ports_.raw));
    client.limitMs = 2000;
    const auto start = Clock::now();
    const auto answer = client.Query();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2600)) << c.raw;
    EXPECT_EQ(answer.outcome, c.outcome) << c.raw << ": " << answer.reason;
    if (*c.reason) {
      EXPECT_EQ(answer.reason, c.reason) << c.raw;
    }
    if (c.outcome == StatsApiClient::Outcome::kOk) {
      EXPECT_EQ(SumSessionTraffic(answer.counters).downlink, 16) << c.raw;
    } else {
      EXPECT_TRUE(answer.counters.empty()) << c.raw;
    }
  }
}

TEST_F(StatsApi, NoLoopbackAddressOrNoListenerIsUnreachable) {
  for (const std::string address : {"10.0.0.1:10085", "127.0.0.1", "127.0.0.1:0", "[::1]:10085"}) {
    StatsApiClient client(address);
    const auto answer = client.Query();
    EXPECT_EQ(answer.outcome, StatsApiClient::Outcome::kUnreachable) << address;
    EXPECT_EQ(answer.reason, "no loopback address") << address;
  }
  // Nothing listens where the raw port's neighbour would be: the listener itself is closed here.
  StatsApiClient client(Address(1));
  EXPECT_EQ(client.Query().outcome, StatsApiClient::Outcome::kUnreachable);
}

// A core still starting: its API does not listen yet. The session waits some polls for it
// (no totals, no switch, no line) before the command takes over; an address that cannot be
// dialled at all switches at once.
TEST_F(StatsApi, AnApiNotListeningYetIsWaitedForBeforeTheCommandTakesOver) {
  SessionTrafficQuery starting(Address(1), command, log, [] { return true; });
  for (int i = 0; i < SessionTrafficQuery::kStartupPolls; ++i) {
    EXPECT_FALSE(starting.Poll()) << "poll " << i;
    EXPECT_FALSE(starting.UsingCommand());
  }
  EXPECT_EQ(commandRuns, 0);
  EXPECT_TRUE(lines.empty());
  const auto late = starting.Poll();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->uplink, 1);
  EXPECT_TRUE(starting.UsingCommand());
  EXPECT_EQ(lines.size(), 1u);

  SessionTrafficQuery elsewhere("10.0.0.1:10085", command, log, [] { return true; });
  ASSERT_TRUE(elsewhere.Poll());
  EXPECT_TRUE(elsewhere.UsingCommand());
  EXPECT_EQ(lines.size(), 2u);
}

// The engines' poll: the API while it answers; after the first failure the command, with one
// log line, for the rest of the session.
TEST_F(StatsApi, ASessionFallsBackToTheCommandOnceWithOneLine) {
  {
    SessionTrafficQuery query(Address(ports_.grpc), command, log, nullptr);
    for (int i = 0; i < 3; ++i) {
      const auto totals = query.Poll();
      ASSERT_TRUE(totals);
      EXPECT_EQ(totals->uplink, 5000000020);
    }
    EXPECT_EQ(commandRuns, 0);
    EXPECT_TRUE(lines.empty());
  }
  ASSERT_EQ(Control("mode unimplemented"), "ok");
  // A failure while the session ends (its Xray killed under the call) is no reason to switch.
  {
    SessionTrafficQuery ending(Address(ports_.grpc), command, log, [] { return false; });
    EXPECT_FALSE(ending.Poll());
    EXPECT_FALSE(ending.UsingCommand());
    EXPECT_EQ(commandRuns, 0);
    EXPECT_TRUE(lines.empty());
  }
  SessionTrafficQuery query(Address(ports_.grpc), command, log, [] { return true; });
  for (int i = 0; i < 3; ++i) {
    const auto totals = query.Poll();
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->uplink, 1);
  }
  ASSERT_EQ(Control("mode counters"), "ok");
  EXPECT_EQ(query.Poll()->uplink, 1);  // the rest of the session stays with the command
  EXPECT_TRUE(query.UsingCommand());
  EXPECT_EQ(commandRuns, 4);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Statistics API at " + Address(ports_.grpc) +
                          " not usable (grpc-status 12: unknown service xray.app.stats.command.StatsService); "
                          "reading traffic with \"api statsquery\" for the rest of this session");
}

}  // namespace
}  // namespace corvane
