// The service program in console mode as a real process, driven by real clients.
#include <gtest/gtest.h>

#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class ConsoleMode : public ServiceFixture {};

// Each request code with its payload must get exactly the listed reply; codes 0 and 5 fall outside
// the known commands, and code 2 is refused both with no payload and with a payload that cannot be
// parsed.
TEST_F(ConsoleMode, AnswersEachRequestExactly) {
  auto service = StartConsoleService();
  const struct {
    std::uint32_t code;
    std::string payload;
    std::string response;
  } cases[] = {
      {1, "", "OK"},
      {4, "", "OK running=0 tunnel=0 up=0 down=0"},
      {3, "", "OK"},
      {5, "", "ERR:Unknown command."},
      {0, "", "ERR:Unknown command."},
      {2, "", "ERR:Missing VPN config."},
      {2, "0\nnot json", "ERR:Invalid VPN configuration. The server config could not be parsed."},
  };
  // The code is streamed with a failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(Exchange(ipc::EncodeRequest(c.code, c.payload)), c.response) << c.code;
}

TEST_F(ConsoleMode, MalformedAndTruncatedRequestsGetNoResponse) {
  auto service = StartConsoleService();
  // The header fails in a different way in each case: no bytes, two of the four bytes of a code, a
  // code with no length, a length one over kMaxFrameBytes, and a length of 64 with only three
  // payload bytes following.
  const std::string bad[] = {
      "",
      ipc::EncodeU32(1).substr(0, 2),
      ipc::EncodeU32(4),
      ipc::EncodeU32(2) + ipc::EncodeU32(ipc::kMaxFrameBytes + 1),
      ipc::EncodeU32(2) + ipc::EncodeU32(64) + "1\n{",
  };
  for (const std::string& bytes : bad) {
    // The client leaves after its bytes, as a broken client does.
    {
      auto opened = ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs);
      ASSERT_TRUE(opened.connection);
      if (!bytes.empty()) ipc::WriteAll(*opened.connection, bytes.data(), bytes.size());
      std::string none;
      // Only the over-limit case is 8 bytes long (two 4-byte fields); that client stays to read,
      // and the read must fail because no frame comes back.
      if (bytes.size() == 8) {
        EXPECT_FALSE(ipc::ReadFrame(*opened.connection, none)) << bytes.size();
      }
    }
    // A ping after each bad client must still get OK, showing the service outlived that client.
    EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  }
}

TEST_F(ConsoleMode, EnterWithNoClientEndsPromptly) {
  auto service = StartConsoleService();
  const auto start = std::chrono::steady_clock::now();
  // No client is connected, so nothing can hold up the shutdown after Enter.
  service->PressEnter();
  int code = -1;
  // The ASSERT keeps the exit code from being checked if the process is still running after 15 s.
  ASSERT_TRUE(service->WaitForExit(15000, code));
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, RunningUnderWine() ? 10s : 3s);
  const std::string out = ReadFileBytes(folder_.path() / "service.out");
  EXPECT_NE(out.find("Corvane tunnel service (console mode)"), std::string::npos) << out;
  EXPECT_NE(out.find("Press Enter to stop..."), std::string::npos) << out;
}

// Twenty connected clients that say nothing do not keep a real client out.
TEST_F(ConsoleMode, TwentySilentClientsDoNotDelayAPing) {
  auto service = StartConsoleService();
  // The vector keeps all twenty connections open while the ping runs.
  std::vector<ipc::ClientOpenResult> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs));
    ASSERT_TRUE(silent.back().connection) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  // The ping must finish within one second although twenty idle connections are already open.
  EXPECT_EQ(Exchange(ipc::EncodeRequest(1, "")), std::string("OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A process that holds the pipe name keeps the service from starting, and the service says who.
TEST_F(ConsoleMode, NameHeldByAnotherProcessStopsTheStart) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  // The pipe instance is created in this process, so the process id the service reports must be
  // this test's own.
  auto squatter = ipc::CreatePipeInstance(ipc::kPipeName, {}, nullptr);
  ASSERT_TRUE(squatter);
  ServiceProcess service(BuiltProgram("CORVANE_SERVICE_EXE"), folder_.path() / "service.out");
  int code = -1;
  // The service must end on its own, with code 1, rather than wait for Enter.
  ASSERT_TRUE(service.WaitForExit(30000, code));
  EXPECT_EQ(code, 1);
  const std::string out = ReadFileBytes(folder_.path() / "service.out");
  EXPECT_NE(out.find("cannot own the control pipe"), std::string::npos) << out;
  EXPECT_NE(out.find("it is held by process " + std::to_string(CurrentProcessId())), std::string::npos) << out;
}

// corvanectl exits 0 on success, 1 when the service or the file fails, and 2 on an unknown
// command.
TEST_F(ConsoleMode, CorvanectlDrivesIt) {
  std::string out;
  EXPECT_EQ(Ctl("ping", out), 1);  // nothing serves the pipe yet
  EXPECT_NE(out.find("Corvane tunnel service is not responding."), std::string::npos) << out;

  auto service = StartConsoleService();
  EXPECT_EQ(Ctl("ping", out), 0);
  EXPECT_EQ(SplitLines(out), std::vector<std::string>{"OK"});
  EXPECT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(SplitLines(out), std::vector<std::string>{"running=0 tunnel=0 up=0 down=0"});
  EXPECT_EQ(Ctl("watch --count 2", out), 0);
  // Watch's second line adds the rates, which need two readings.
  EXPECT_EQ(SplitLines(out), (std::vector<std::string>{"running=0 tunnel=0 up=0 down=0",
                                                        "running=0 tunnel=0 up=0 down=0 up_rate=0 B/s down_rate=0 B/s"}));
  EXPECT_EQ(Ctl("stop", out), 0);

  // The file exists but is not JSON, so the refusal comes from the service's parser and not from
  // reading the file.
  WriteFileBytes(folder_.path() / "bad.json", "  not json");
  EXPECT_EQ(Ctl("start " + (folder_.path() / "bad.json").string(), out), 1);
  EXPECT_NE(out.find("Invalid VPN configuration. The server config could not be parsed."), std::string::npos) << out;
  EXPECT_EQ(Ctl("start " + (folder_.path() / "missing.json").string(), out), 1);
  EXPECT_NE(out.find("missing.json: "), std::string::npos) << out;
  EXPECT_EQ(Ctl("bogus", out), 2);
}

}  // namespace
}  // namespace corvane::testing
