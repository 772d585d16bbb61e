// The pipe server in this process, driven through its controller seam by a recording fake.
#include "service/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class FakeController final : public ControllerPort {
 public:
  bool Start(const std::string& config, bool proxyOnly, std::string* error) override {
    Add(std::string("Start ") + (proxyOnly ? "proxy " : "tunnel ") + config);
    std::this_thread::sleep_for(startDelay);
    Add("Start returns");
    if (!accept && error) *error = refusal;
    return accept;
  }
  void Stop() override { Add("Stop"); }
  void ForceTunnelCleanup() override { Add("ForceTunnelCleanup"); }
  bool IsRunning() override { return true; }
  bool IsTunnelReady() override { return false; }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = 5;
    down = -7;
  }

  // Waits (bounded) until a start request has reached the controller.
  void WaitForAStart() {
    for (int i = 0; i < 1000 && Calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  bool accept = true;
  std::string refusal;
  std::chrono::milliseconds startDelay{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A server on a pipe name of its own, on its own thread, stopped with the fixture.
class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest()
      : folder_("pipesrv"),
        pipeDir_("CORVANE_PIPE_DIR", folder_.path().string()),
        programData_("CORVANE_PROGRAMDATA", (folder_.path() / "programdata").string()),
        localAppData_("CORVANE_LOCALAPPDATA", (folder_.path() / "localappdata").string()) {
    settings_.pipeName = std::string("\\\\.\\pipe\\CorvaneServerTest-") +
                         std::to_string(Clock::now().time_since_epoch().count());
    settings_.controller = &controller_;
    settings_.gate = &gate_;
    settings_.requestDeadline = 400ms;
    settings_.firstBytesDeadline = 400ms;
    std::filesystem::create_directories(folder_.path() / "programdata");
  }
  ~PipeServerTest() override { StopServer(); }

  void StartServer() {
    server_ = std::thread([this] { RunPipeServer(&stop_, settings_); });
    // Ready once a client gets through.
    for (int i = 0; i < 500; ++i) {
      auto opened = ipc::OpenPipeClient(settings_.pipeName, 10);
      if (opened.connection) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server never listened";
  }
  void StopServer() {
    if (!server_.joinable()) return;
    stop_ = true;
    ipc::WakePipeServer(settings_.pipeName);
    server_.join();
  }

  // Sends raw bytes; the response frame, or nothing when the server closed without one.
  std::optional<std::string> Exchange(const std::string& bytes) {
    auto opened = ipc::OpenPipeClient(settings_.pipeName, ipc::kClientWaitMs);
    if (!opened.connection) {
      ADD_FAILURE() << "open failed: " << opened.errorCode;
      return std::nullopt;
    }
    if (!bytes.empty() && !ipc::WriteAll(*opened.connection, bytes.data(), bytes.size())) return std::nullopt;
    std::string response;
    if (!ipc::ReadFrame(*opened.connection, response)) return std::nullopt;
    return response;
  }

  corvane::testing::TempFolder folder_;
  corvane::testing::ScopedEnv pipeDir_;
  corvane::testing::ScopedEnv programData_;
  corvane::testing::ScopedEnv localAppData_;
  FakeController controller_;
  StopGate gate_;
  PipeServerSettings settings_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

struct ExactCase {
  const char* name;
  std::uint32_t code;
  std::string payload;
  std::function<void(FakeController&)> setup;
  std::string response;
  std::vector<std::string> calls;
};

class PipeServerExact : public PipeServerTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(PipeServerExact, Responds) {
  const ExactCase& c = GetParam();
  if (c.setup) c.setup(controller_);
  StartServer();
  EXPECT_EQ(Exchange(ipc::EncodeRequest(c.code, c.payload)), c.response);
  EXPECT_EQ(controller_.Calls(), c.calls);
}

const auto refuse = [](std::string text) {
  return [text](FakeController& f) {
    f.accept = false;
    f.refusal = text;
  };
};

INSTANTIATE_TEST_SUITE_P(
    Table, PipeServerExact,
    ::testing::Values(
        ExactCase{"Ping", 1, "", nullptr, "OK", {}},
        ExactCase{"PingWithPayload", 1, "ignored", nullptr, "OK", {}},
        ExactCase{"Status", 4, "", nullptr, "OK running=1 tunnel=0 up=5 down=-7", {}},
        ExactCase{"Stop", 3, "", nullptr, "OK", {"Stop", "ForceTunnelCleanup"}},
        ExactCase{"CodeZero", 0, "", nullptr, "ERR:Unknown command.", {}},
        ExactCase{"CodeFive", 5, "", nullptr, "ERR:Unknown command.", {}},
        ExactCase{"EmptyStart", 2, "", nullptr, "ERR:Missing VPN config.", {}},
        ExactCase{"ProxyStart", 2, "1\n{\"a\":1}", nullptr, "OK", {"Start proxy {\"a\":1}", "Start returns"}},
        ExactCase{"ModeTwoIsTunnel", 2, "2\n{}", nullptr, "OK", {"Start tunnel {}", "Start returns"}},
        ExactCase{"ModeByteAlone", 2, "1", refuse("bad"), "ERR:bad", {"Start proxy ", "Start returns"}},
        ExactCase{"RefusedWithoutText", 2, "0\n{}", refuse(""), "ERR:Could not start VPN.",
                  {"Start tunnel {}", "Start returns"}}),
    [](const ::testing::TestParamInfo<ExactCase>& p) { return std::string(p.param.name); });

TEST_F(PipeServerTest, MalformedAndTruncatedRequestsGetNothingAndTheNextIsServed) {
  StartServer();
  const std::size_t logFrom = corvane::testing::TunnelLogLines().size();
  const std::vector<std::string> bad = {
      "",                                                    // connects and leaves
      ipc::EncodeU32(1).substr(0, 3),                        // part of a code
      ipc::EncodeU32(4),                                     // code, then leaves
      ipc::EncodeU32(2) + ipc::EncodeU32(ipc::kMaxFrameBytes + 1),  // payload too long
      ipc::EncodeU32(2) + ipc::EncodeU32(100) + "0\n{",      // payload ends early
  };
  for (const std::string& bytes : bad) {
    EXPECT_EQ(Exchange(bytes), std::nullopt) << bytes.size();
    EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  }
  EXPECT_TRUE(controller_.Calls().empty());
  EXPECT_TRUE(corvane::testing::TunnelLogHasLine("IPC server command 4 received", logFrom));
}

// A client that never finishes its request is dropped at the deadline; the one behind it is
// served, and it could connect at once because an instance was already listening.
TEST_F(PipeServerTest, StalledClientIsDroppedAndTheNextIsServed) {
  StartServer();
  auto stalled = ipc::OpenPipeClient(settings_.pipeName, ipc::kClientWaitMs);
  ASSERT_TRUE(stalled.connection);
  const std::string part = ipc::EncodeU32(2) + ipc::EncodeU32(50) + "0\n";
  ASSERT_TRUE(ipc::WriteAll(*stalled.connection, part.data(), part.size()));
  std::this_thread::sleep_for(50ms);

  const auto start = Clock::now();
  auto next = ipc::OpenPipeClient(settings_.pipeName, 50);
  ASSERT_TRUE(next.connection) << "no instance listening while a client is served";
  const std::string ping = ipc::EncodeRequest(1, "");
  ASSERT_TRUE(ipc::WriteAll(*next.connection, ping.data(), ping.size()));
  std::string response;
  ASSERT_TRUE(ipc::ReadFrame(*next.connection, response));
  EXPECT_EQ(response, "OK");
  EXPECT_LT(Clock::now() - start, 5s);
  std::string none;
  EXPECT_FALSE(ipc::ReadFrame(*stalled.connection, none));  // dropped without a response
}

// The name is never free: a second server (or a squatter) cannot take it while this one runs.
TEST_F(PipeServerTest, NameCannotBeTakenWhileServing) {
  if (corvane::testing::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  controller_.startDelay = 300ms;
  StartServer();
  std::thread slow([&] { EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "1\n{}")), std::string("OK")); });
  controller_.WaitForAStart();  // the start is being served now
  os::OsError error;
  EXPECT_FALSE(ipc::CreatePipeInstance(settings_.pipeName, {}, &error))
      << "the first-instance creation of a served name must fail";
  slow.join();
}

TEST_F(PipeServerTest, SecondRequestWaitsForTheFirstStart) {
  controller_.startDelay = 300ms;
  StartServer();
  std::thread first([&] { EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "0\n{1}")), std::string("OK")); });
  controller_.WaitForAStart();  // the start is being served now
  EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "0\n{2}")), std::string("OK"));
  first.join();
  EXPECT_EQ(controller_.Calls(), (std::vector<std::string>{"Start tunnel {1}", "Start returns", "Start tunnel {2}",
                                                           "Start returns"}));
}

// The stop handler's calls wait for a start in progress, and no start follows them.
TEST_F(PipeServerTest, ServiceStopDuringASlowStart) {
  controller_.startDelay = 400ms;
  StartServer();
  std::thread request([&] { EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "1\n{}")), std::string("OK")); });
  controller_.WaitForAStart();  // the start is being served now
  gate_.StopWith([&] {
    controller_.Stop();
    controller_.ForceTunnelCleanup();
  });
  request.join();
  EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "1\n{}")), std::string("ERR:Corvane tunnel service is stopping."));
  EXPECT_EQ(controller_.Calls(),
            (std::vector<std::string>{"Start proxy {}", "Start returns", "Stop", "ForceTunnelCleanup"}));
}

TEST_F(PipeServerTest, StartedConfigurationHasItsLogFilesEmptied) {
  StartServer();
  const std::string config =
      R"({"log": {"loglevel": "warning", "access": "C:\\Windows\\System32\\evil.dll", "error": "/etc/x"},)"
      R"( "inbounds": [{"port": 10808, "protocol": "socks"}]})";
  EXPECT_EQ(Exchange(ipc::EncodeRequest(2, "1\n" + config)), std::string("OK"));
  EXPECT_EQ(controller_.Calls().at(0),
            R"(Start proxy {"log": {"loglevel": "warning", "access": "", "error": ""},)"
            R"( "inbounds": [{"port": 10808, "protocol": "socks"}]})");
}

// Silent clients hold only their own workers: with twenty of them connected (and their
// deadlines far off), a ping is answered at once.
TEST_F(PipeServerTest, TwentySilentClientsDoNotDelayAPing) {
  settings_.firstBytesDeadline = 30s;
  settings_.requestDeadline = 30s;
  StartServer();
  std::vector<ipc::ClientOpenResult> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(ipc::OpenPipeClient(settings_.pipeName, ipc::kClientWaitMs));
    ASSERT_TRUE(silent.back().connection) << i;
  }
  // Half of them have started a request and stopped halfway.
  const std::string half = ipc::EncodeU32(2) + ipc::EncodeU32(100) + "0\n";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ipc::WriteAll(*silent[i].connection, half.data(), half.size()));
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(Exchange(ipc::EncodeRequest(4, "")), std::string("OK running=1 tunnel=0 up=5 down=-7"));
  // And the server still stops at once, dropping them.
  const auto stopping = Clock::now();
  StopServer();
  EXPECT_LT(Clock::now() - stopping, 5s);
}

// More silent clients than workers: the first bytes' deadline frees the workers and the
// client that waited for an instance is served.
TEST_F(PipeServerTest, BeyondTheWorkerBoundAClientWaitsAndIsServed) {
  settings_.maxConnections = 3;
  settings_.firstBytesDeadline = 500ms;
  StartServer();
  std::vector<ipc::ClientOpenResult> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(ipc::OpenPipeClient(settings_.pipeName, ipc::kClientWaitMs));
    ASSERT_TRUE(silent.back().connection) << i;
  }
  EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  std::string none;
  for (auto& client : silent) EXPECT_FALSE(ipc::ReadFrame(*client.connection, none));  // dropped
}

// A client that sends a request and never reads its answer holds only its own worker, for no
// longer than the request deadline; the next client is served and a stop is not held up.
TEST_F(PipeServerTest, ClientThatNeverReadsHoldsNothing) {
  settings_.requestDeadline = 30s;
  StartServer();
  auto mute = ipc::OpenPipeClient(settings_.pipeName, ipc::kClientWaitMs);
  ASSERT_TRUE(mute.connection);
  const std::string status = ipc::EncodeRequest(4, "");
  ASSERT_TRUE(ipc::WriteAll(*mute.connection, status.data(), status.size()));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  EXPECT_LT(Clock::now() - start, 1s);
  const auto stopping = Clock::now();
  StopServer();
  EXPECT_LT(Clock::now() - stopping, 5s);
}

// The handler as the workers call it, with identities as the system reports them: a refused
// request is answered and logged, and never reaches the controller.
TEST_F(PipeServerTest, RefusedCallersNeverReachTheController) {
  const auto who = [](const std::string& user, unsigned long pid, bool administrator) {
    ipc::PeerIdentity peer;
    peer.known = true;
    peer.user = user;
    peer.accountName = "HOST\\" + user;
    peer.processId = pid;
    peer.administrator = administrator;
    return peer;
  };
  RequestHandler handler(controller_, &gate_);
  const std::size_t from = corvane::testing::TunnelLogLines().size();
  EXPECT_EQ(handler.Handle(2, "1\n{}", who("alice", 11, false)), "OK");
  // The fake controller always reads running: alice's session.
  EXPECT_EQ(handler.Handle(3, "", who("bob", 12, false)), "ERR:The VPN session belongs to another user.");
  EXPECT_EQ(handler.Handle(2, "0\n{}", who("bob", 12, false)), "ERR:The VPN session belongs to another user.");
  EXPECT_EQ(handler.Handle(2, "0\n{}", ipc::PeerIdentity{}),
            "ERR:Cannot identify the caller of the Corvane tunnel service.");
  EXPECT_EQ(handler.Handle(4, "", who("bob", 12, false)), "OK running=1 tunnel=0 up=5 down=-7");
  EXPECT_EQ(handler.Handle(1, "", who("bob", 12, false)), "OK");
  EXPECT_EQ(controller_.Calls(), (std::vector<std::string>{"Start proxy {}", "Start returns"}));
  EXPECT_TRUE(corvane::testing::TunnelLogHasLine(
      "IPC stop refused for HOST\\bob (process 12): the session belongs to HOST\\alice", from));
  EXPECT_EQ(handler.Handle(3, "", who("alice", 13, false)), "OK");  // the owner, from another process
  EXPECT_EQ(handler.Handle(2, "0\n{}", who("carol", 14, true)), "OK");  // an administrator
}

TEST_F(PipeServerTest, StopFlagAndWakeEndTheServerPromptly) {
  StartServer();
  const auto start = Clock::now();
  StopServer();
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace corvane::service
