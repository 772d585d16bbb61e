/*
 * Tests RunHiddenCommand and FinishHiddenCommand against the programs a StandinWorld supplies: the
 * command line the interpreter receives, how the boolean result and the tunnel-log lines follow
 * the exit code, a program that does not exist, a timeout, and calls from several threads. Each
 * command is made distinct with Unique, so a line in a log shared across tests and runs can be
 * matched to exactly one call through TunnelLogHasLine or TunnelLogLines.
 */
#include "core/process/hidden_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/process/process_probe.h"
#include "tests/standins/standin_world.h"

namespace corvane {
namespace {

using testing::ScopedEnv;
using testing::StandinWorld;
using testing::TunnelLogHasLine;

// A command text no other test (or earlier run) uses, so shared logs can be matched.
std::string Unique(const std::string& stem) {
  static std::atomic<int> counter{0};
  // The steady-clock tick count separates runs of the test binary and the counter separates calls
  // within one run, so Unique("x") gives texts like "x-<ticks>-0", then "x-<ticks>-1".
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return stem + "-" + std::to_string(stamp) + "-" + std::to_string(counter++);
}

// What the interpreter process itself was given: the prefix with its one space, then the
// command text unchanged (quotes, runs of spaces and text outside the ANSI code page).
TEST(HiddenCommand, InterpreterReceivesPrefixAndCommandUnchanged) {
  StandinWorld world;
  const std::string commands[] = {
      "route print",
      "netsh interface ip set address name=\"Corvane\" static 10.0.85.2 255.255.255.0 10.0.85.1",
      "route ADD 203.0.113.7 MASK 255.255.255.255 192.0.2.1 METRIC 1",
      "netsh  interface   ip show \"two  spaces\"",
      "netsh interface set interface name=\"\xD0\x94\xD0\xB0\xD1\x80\xD1\x8C\xD1\x8F \xE7\xA8\x8B\xE5\xBA\x8F\" admin=enabled",
  };
  // Each text covers one case: plain words, embedded quotes, runs of spaces, and bytes outside the
  // ANSI code page; each must arrive as the prefix followed by the command byte for byte.
  for (const auto& command : commands)
    EXPECT_EQ(testing::InterpreterLineReceived(command, world.root()), testing::kInterpreterPrefix + command);
}

TEST(HiddenCommand, ExitCodePrintedUnsigned) {
  StandinWorld world;
  const std::string command = Unique("netsh access-violation");
  // 0xC0000005 read as unsigned decimal is 3221225477; the expected line shows that value, not a
  // negative signed number.
  EXPECT_FALSE(process::FinishHiddenCommand(0xC0000005u, command, true));
  EXPECT_TRUE(TunnelLogHasLine("CMD exit=3221225477: " + command));
  // Only exit code 0 counts as success.
  EXPECT_TRUE(process::FinishHiddenCommand(0, command, true));
}

struct ExitCase {
  const char* exitCode;  // what the netsh stand-in exits with
  // Passed as RunHiddenCommand's third argument; when false, a nonzero exit writes no exit line.
  bool logFailure;
  bool expected;
  const char* logged;  // the exit line, or nullptr for none
};

TEST(HiddenCommand, ResultAndLogFollowTheExitCode) {
  StandinWorld world;
  // Exit 0 never logs; a nonzero exit logs "CMD exit=<code>: <command>" only while logFailure is
  // true.
  const ExitCase cases[] = {
      {"0", true, true, nullptr},
      {"3", true, false, "CMD exit=3: "},
      {"3", false, false, nullptr},
      {"1", true, false, "CMD exit=1: "},
  };
  for (const auto& c : cases) {
    // The exit code is set for this case only and restored when the iteration ends.
    ScopedEnv code("CORVANE_STANDIN_EXIT_NETSH", std::string(c.exitCode));
    const std::string command = Unique("netsh interface ip show");
    EXPECT_EQ(RunHiddenCommand(command, 15000, c.logFailure), c.expected) << c.exitCode;
    // A fresh Unique command per case keeps this check from matching a line an earlier case wrote.
    EXPECT_EQ(TunnelLogHasLine(std::string("CMD exit=") + c.exitCode + ": " + command), c.logged != nullptr)
        << c.exitCode << " " << c.logFailure;
  }
  // The command text reached the program unchanged (the interpreter split it into words).
  const auto calls = world.Calls();
  // Four cases, so four calls were recorded; the prefix check shows the first one arrived with its
  // words and spacing unchanged.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].rfind("netsh interface ip show-", 0), 0u) << calls[0];
}

TEST(HiddenCommand, UnknownCommandIsAnExitCodeNotASpawnFailure) {
  StandinWorld world;
  const std::string command = Unique("corvane-no-such-program");
  ::testing::internal::CaptureStderr();
  // A program that does not exist still starts the interpreter, which exits nonzero, so the
  // failure goes through the exit path, not through a spawn failure.
  EXPECT_FALSE(RunHiddenCommand(command, 15000, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("RunHiddenCommand failed"), std::string::npos) << err;
  bool exitLine = false;
  for (const auto& line : testing::TunnelLogLines()) {
    // Any spawn-failure line naming this command fails the test.
    if (line.find("CMD spawn fail") != std::string::npos && line.find(command) != std::string::npos) ADD_FAILURE();
    if (line.find("CMD exit=") != std::string::npos && line.find(": " + command) != std::string::npos) exitLine = true;
  }
  EXPECT_TRUE(exitLine);
  // Quietly when asked.
  const std::string quiet = Unique("corvane-no-such-program");
  // With logFailure false, no log line may name the command at all.
  EXPECT_FALSE(RunHiddenCommand(quiet, 15000, false));
  for (const auto& line : testing::TunnelLogLines()) EXPECT_EQ(line.find(quiet), std::string::npos) << line;
}

TEST(HiddenCommand, TaskkillOfAMissingImageIsLoggedAsExit) {
  StandinWorld world;
  const std::string image = Unique("absent") + ".exe";
  const std::string command = "taskkill /F /IM " + image;
  EXPECT_FALSE(RunHiddenCommand(command, 15000, true));
  // An image that does not run surfaces as an ordinary exit line carrying taskkill's code.
  EXPECT_TRUE(TunnelLogHasLine("CMD exit=128: " + command));
}

TEST(HiddenCommand, TimeoutReturnsSoonAfterTheLimitWithBothLines) {
  StandinWorld world;
  // With this fault set the world's xray hangs, so only the limit ends the call.
  ScopedEnv hang("CORVANE_XRAY_FAULT", std::string("hang"));
  const std::string command = "xray.exe version " + Unique("timeout");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunHiddenCommand(command, 700, true));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));
  // At least the limit but well under 6 s: after timing out, the call must not wait on for the
  // hung program.
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  EXPECT_TRUE(TunnelLogHasLine("CMD timeout: " + command));
  EXPECT_TRUE(TunnelLogHasLine("CMD exit=1: " + command));

  const std::string quiet = "xray.exe version " + Unique("timeout-quiet");
  // With logFailure false the timeout line is still written, but the exit line is not.
  EXPECT_FALSE(RunHiddenCommand(quiet, 300, false));
  EXPECT_TRUE(TunnelLogHasLine("CMD timeout: " + quiet));
  EXPECT_FALSE(TunnelLogHasLine("CMD exit=1: " + quiet));
  world.KillAll();  // on Windows only the interpreter was ended
}

TEST(HiddenCommand, ConcurrentCallsKeepTheirOwnResults) {
  StandinWorld world;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &wrong] {
      // Even threads succeed, odd ones ask taskkill for an image that does not run.
      const std::string command = i % 2 == 0 ? "netsh ok " + std::to_string(i) : "taskkill /F /IM none" + std::to_string(i) + ".exe";
      // Each thread checks its own expected result; any mixing of results between concurrent calls
      // raises wrong.
      if (RunHiddenCommand(command, 15000, false) != (i % 2 == 0)) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every thread's command reached its program exactly once.
  EXPECT_EQ(world.Calls().size(), 4u);
}

}  // namespace
}  // namespace corvane
