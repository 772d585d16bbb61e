// Real round trips over the control pipe's transport (a named pipe under Wine, a Unix
// socket on the stand-in target).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/framing.h"
#include "ipc/pipe_transport.h"
#include "ipc/protocol.h"
#include "tests/support/test_support.h"

namespace corvane::ipc {
namespace {

class PipeTransportTest : public ::testing::Test {
 protected:
  PipeTransportTest()
      : folder_("pipe"),
        pipeDir_("CORVANE_PIPE_DIR", folder_.path().string()),
        name_(std::string("\\\\.\\pipe\\CorvaneTunnelTest-") +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {}

  corvane::testing::TempFolder folder_;
  corvane::testing::ScopedEnv pipeDir_;
  std::string name_;
};

// Serves one request the way the service does: code, payload frame, one response frame.
void ServeOnce(PipeServerInstance& instance, std::uint32_t& code, std::string& payload, const std::string& response) {
  auto connection = instance.WaitForClient(nullptr);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(ReadU32(*connection, code));
  ASSERT_TRUE(ReadFrame(*connection, payload));
  const std::string frame = EncodeFrame(response);
  ASSERT_TRUE(WriteAll(*connection, frame.data(), frame.size()));
  connection->Flush();
  connection->Close();
}

TEST_F(PipeTransportTest, RequestAndResponseRoundTrip) {
  os::OsError error;
  auto instance = CreatePipeInstance(name_, {}, &error);
  ASSERT_TRUE(instance) << Describe(error);

  std::uint32_t code = 0;
  std::string payload;
  const std::string big(3 * 1024 * 1024 + 17, 'v');  // larger than the pipe buffers
  std::thread server([&] { ServeOnce(*instance, code, payload, "OK running=1 tunnel=0 up=1 down=2"); });

  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_EQ(opened.failedAt, ClientOpenStage::Ok) << opened.errorCode;
  const std::string request = EncodeRequest(2, BuildStartPayload(big, false));
  ASSERT_TRUE(WriteAll(*opened.connection, request.data(), request.size()));
  std::string response;
  ASSERT_TRUE(ReadFrame(*opened.connection, response));
  opened.connection->Close();
  server.join();

  EXPECT_EQ(code, 2u);
  EXPECT_EQ(payload, BuildStartPayload(big, false));
  EXPECT_EQ(response, "OK running=1 tunnel=0 up=1 down=2");
}

// A client may take an instance before the server waits on it, and may already be gone:
// the wait still hands over that client (whose request then reads as ended), so the server
// never loses its instance to such a visit.
TEST_F(PipeTransportTest, ClientThatCameAndLeftBeforeTheWaitIsHandedOver) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  {
    ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
    ASSERT_EQ(opened.failedAt, ClientOpenStage::Ok) << opened.errorCode;
  }
  os::OsError error;
  auto connection = instance->WaitForClient(&error);
  ASSERT_TRUE(connection) << Describe(error);
  std::uint32_t code = 0;
  EXPECT_FALSE(ReadU32(*connection, code));
}

TEST_F(PipeTransportTest, ClientFailsAtOnceWhenNoPipeExists) {
  const auto start = std::chrono::steady_clock::now();
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  EXPECT_EQ(opened.failedAt, ClientOpenStage::Wait);
  EXPECT_NE(opened.errorCode, 0u);
  EXPECT_FALSE(opened.connection);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PipeTransportTest, SecondInstanceOfALiveNameIsRefused) {
  if (corvane::testing::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  auto first = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(first);
  os::OsError error;
  EXPECT_FALSE(CreatePipeInstance(name_, {}, &error));
  EXPECT_NE(error.code, 0u);
}

TEST_F(PipeTransportTest, DefaultDescriptorStillServes) {
  auto instance = CreatePipeInstance(name_, PipeCreateOptions{false}, nullptr);
  ASSERT_TRUE(instance);
  std::uint32_t code = 0;
  std::string payload;
  std::thread server([&] { ServeOnce(*instance, code, payload, "OK"); });
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  const std::string request = EncodeRequest(1, "");
  ASSERT_TRUE(WriteAll(*opened.connection, request.data(), request.size()));
  std::string response;
  ASSERT_TRUE(ReadFrame(*opened.connection, response));
  opened.connection->Close();  // the server's flush waits for the client to have it all
  server.join();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(response, "OK");
}

TEST_F(PipeTransportTest, WakeReleasesAWaitingServer) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  std::atomic<bool> released{false};
  bool gotCommand = true;
  std::thread server([&] {
    // The wake-up may close before the wait starts; then the wait fails instead. Either
    // way the server is released and sees no command.
    auto connection = instance->WaitForClient(nullptr);
    std::uint32_t code = 0;
    gotCommand = connection && ReadU32(*connection, code);
    released = true;
  });
  WakePipeServer(name_);
  server.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(gotCommand);
}

TEST_F(PipeTransportTest, ServerSeesClientThatLeavesEarly) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  std::atomic<bool> codeRead{false};
  bool readFailed = false;
  std::uint32_t code = 0;
  std::thread server([&] {
    auto connection = instance->WaitForClient(nullptr);
    ASSERT_TRUE(connection);
    std::string payload;
    ASSERT_TRUE(ReadU32(*connection, code));
    codeRead = true;
    readFailed = !ReadFrame(*connection, payload);
  });
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  const std::string partial = EncodeU32(4) + EncodeU32(100) + "abc";
  ASSERT_TRUE(WriteAll(*opened.connection, partial.data(), partial.size()));
  // Leave only once the server is connected, so the early end is seen by its reads.
  while (!codeRead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  opened.connection->Close();
  server.join();
  EXPECT_EQ(code, 4u);
  EXPECT_TRUE(readFailed);
}

// A pipe instance takes one client; the next waits for a new instance (both targets).
TEST_F(PipeTransportTest, InstanceTakesOneClientAndTheNextWaitsForANewOne) {
  auto first = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(first);
  ClientOpenResult one = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(one.connection) << one.errorCode;
  auto served = first->WaitForClient(nullptr);
  ASSERT_TRUE(served);

  const auto start = std::chrono::steady_clock::now();
  ClientOpenResult two = OpenPipeClient(name_, 300);
  EXPECT_FALSE(two.connection);
  EXPECT_EQ(two.failedAt, ClientOpenStage::Wait);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PipeCreateOptions next;
    next.firstInstance = false;
    auto instance = CreatePipeInstance(name_, next, nullptr);
    ASSERT_TRUE(instance);
    auto connection = instance->WaitForClient(nullptr);
    ASSERT_TRUE(connection);
    std::uint32_t code = 0;
    EXPECT_TRUE(ReadU32(*connection, code));
    EXPECT_EQ(code, 1u);
  });
  ClientOpenResult three = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(three.connection) << three.errorCode;
  const std::string request = EncodeRequest(1, "");
  ASSERT_TRUE(WriteAll(*three.connection, request.data(), request.size()));
  late.join();
}

TEST_F(PipeTransportTest, ClientLearnsTheServingProcess) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  EXPECT_EQ(opened.serverProcessId, corvane::testing::CurrentProcessId());
}

// The server learns who called from the system: process and account, after the first bytes.
TEST_F(PipeTransportTest, ServerLearnsTheCaller) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  const std::string code = EncodeU32(1);
  ASSERT_TRUE(WriteAll(*opened.connection, code.data(), code.size()));
  auto connection = instance->WaitForClient(nullptr);
  ASSERT_TRUE(connection);
  std::uint32_t read = 0;
  ASSERT_TRUE(ReadU32(*connection, read));
  const PeerIdentity peer = connection->Peer();
  EXPECT_TRUE(peer.known);
  EXPECT_EQ(peer.processId, corvane::testing::CurrentProcessId());
  EXPECT_FALSE(peer.accountName.empty());
  // The token's user SID on Windows, the uid on the stand-in target.
  EXPECT_TRUE(peer.user.rfind("S-1-5-", 0) == 0 || peer.user.rfind("uid:", 0) == 0) << peer.user;
  // The client, for its part, sees a server run by its own account.
  EXPECT_TRUE(opened.serverIsThisUser);
}

// A name whose server died (its socket file left behind) fails a client at once.
TEST_F(PipeTransportTest, NameWithoutAServerFailsAtOnce) {
  {
    auto instance = CreatePipeInstance(name_, {}, nullptr);
    ASSERT_TRUE(instance);
  }
  const auto start = std::chrono::steady_clock::now();
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  EXPECT_FALSE(opened.connection);
  EXPECT_EQ(opened.failedAt, ClientOpenStage::Wait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Deadlines hold for writes as well: a peer that never reads cannot hold a writer.
TEST_F(PipeTransportTest, WriteDeadlineGivesUpOnAPeerThatNeverReads) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  auto connection = instance->WaitForClient(nullptr);
  ASSERT_TRUE(connection);
  const auto start = std::chrono::steady_clock::now();
  connection->SetDeadline(start + std::chrono::milliseconds(300));
  const std::string big(8 * 1024 * 1024, 'x');  // more than any pipe or socket buffer holds
  EXPECT_FALSE(WriteAll(*connection, big.data(), big.size()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(PipeTransportTest, ReadDeadlineGivesUpOnAStalledClient) {
  auto instance = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(instance);
  ClientOpenResult opened = OpenPipeClient(name_, kClientWaitMs);
  ASSERT_TRUE(opened.connection);
  const std::string partial = EncodeU32(2).substr(0, 2);
  ASSERT_TRUE(WriteAll(*opened.connection, partial.data(), partial.size()));

  auto connection = instance->WaitForClient(nullptr);
  ASSERT_TRUE(connection);
  const auto start = std::chrono::steady_clock::now();
  connection->SetDeadline(start + std::chrono::milliseconds(300));
  std::uint32_t code = 0;
  EXPECT_FALSE(ReadU32(*connection, code));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(PipeTransportTest, FurtherInstancesJoinOnlyWithoutTheFirstInstanceFlag) {
  auto first = CreatePipeInstance(name_, {}, nullptr);
  ASSERT_TRUE(first);
  PipeCreateOptions next;
  next.firstInstance = false;
  auto second = CreatePipeInstance(name_, next, nullptr);
  ASSERT_TRUE(second);
  if (corvane::testing::RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  EXPECT_FALSE(CreatePipeInstance(name_, {}, nullptr));
}

}  // namespace
}  // namespace corvane::ipc
