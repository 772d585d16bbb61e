/*
 * Tests TunnelChildren and ChildProcess against the xray and tun2socks programs of a StandinWorld.
 * The cases cover a record's lifetime and moves, restarts, output pumping, reader failures, config
 * validation, stats capture, tun2socks start, stopping, process trees, children held until
 * recorded, handle inheritance, and folders outside the ANSI code page. The fixture points a
 * TunnelChildren at the world's programs and stops its children on teardown. Checks that a process
 * has ended poll the process list through Eventually, since a killed process can stay listed for a
 * short while.
 */
#include "core/process/tunnel_children.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/assets/path_text.h"
#include "core/assets/temp_config.h"
#include "core/os/folders.h"
#include "core/process/hidden_command.h"
#include "tests/process/process_probe.h"
#include "tests/standins/standin_world.h"
#include "tests/standins/standin_os.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StandinWorld;

// Polls every 20 ms until ms milliseconds have passed, then tries once more, so a condition that
// turns true right at the deadline still counts; ms=10000 allows roughly 500 polls.
bool Eventually(const std::function<bool()>& condition, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Scans the whole process list; true only while some listed process has this id.
bool PidRunning(std::uint32_t pid) {
  for (const auto& p : standin::ListProcesses())
    if (p.pid == pid) return true;
  return false;
}

// With the statistics members the rewrite adds: the stand-in keeps counters as a real core does.
std::string ClientConfig(int socksPort, int apiPort, const std::string& extra = "") {
  // Builds one JSON config. extra is spliced in right after the opening brace, so when nonempty it
  // must end with a comma. The socks-in inbound on socksPort relays traffic, the api inbound on
  // apiPort answers statsquery, and the policy switches turn on the proxy's uplink and downlink
  // counters.
  return "{" + extra +
         "\"stats\":{},\"policy\":{\"system\":{\"statsOutboundUplink\":true,\"statsOutboundDownlink\":true}},"
         "\"inbounds\":[{\"tag\":\"socks-in\",\"protocol\":\"socks\",\"listen\":\"127.0.0.1\",\"port\":" +
         std::to_string(socksPort) +
         "},{\"tag\":\"api\",\"protocol\":\"dokodemo-door\",\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(apiPort) +
         "}],\"outbounds\":[{\"tag\":\"proxy\",\"protocol\":\"vless\"},{\"tag\":\"direct\",\"protocol\":\"freedom\"}]}";
}

class TunnelChildrenTest : public ::testing::Test {
 protected:
  // Tests that need a missing program overwrite these paths afterwards.
  TunnelChildrenTest() {
    children_.xrayPath = world_.xray();
    children_.tun2socksPath = world_.tun2socks();
  }
  // Ends any children a test left running, including after a failed ASSERT.
  ~TunnelChildrenTest() override { children_.StopChildren(); }

  // Declared before children_, so it is destroyed after it: the world's folders still exist while
  // the children are torn down.
  StandinWorld world_;
  TunnelChildren children_;
};

TEST_F(TunnelChildrenTest, ChildRecordLifecycle) {
  // A default record has no process, so both queries are false.
  ChildProcess never;
  EXPECT_FALSE(never.IsAlive());
  EXPECT_FALSE(never.HasProcess());

  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ASSERT_TRUE(children_.StartXray(config.string()));
  ChildProcess& record = *children_.xrayProcess;
  EXPECT_TRUE(record.IsAlive());
  const auto pid = record.Pid();
  // Moving takes the process along: the source reports not alive, and terminating the target ends
  // the pid read before the move.
  ChildProcess moved(std::move(record));  // the moved-from record owns nothing
  EXPECT_FALSE(record.IsAlive());
  EXPECT_TRUE(moved.IsAlive());
  moved.Terminate();
  EXPECT_FALSE(moved.IsAlive());
  EXPECT_TRUE(Eventually([&] { return !PidRunning(pid); }));
  // A second Terminate on a record whose process is gone must neither fail nor throw.
  moved.Terminate();  // twice is harmless
}

TEST_F(TunnelChildrenTest, DroppingARecordKillsItsProcess) {
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ASSERT_TRUE(children_.StartXray(config.string()));
  const auto pid = children_.xrayProcess->Pid();
  // Resetting the pointer destroys the record, and the destructor alone ends the process;
  // Terminate is never called.
  children_.xrayProcess.reset();
  EXPECT_TRUE(Eventually([&] { return !PidRunning(pid); }));
}

TEST_F(TunnelChildrenTest, StartingXrayAgainKillsTheFirst) {
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ASSERT_TRUE(children_.StartXray(config.string()));
  const auto first = children_.xrayProcess->Pid();
  // The second start replaces xrayProcess; the first pid must disappear while the new record stays
  // alive.
  ASSERT_TRUE(children_.StartXray(config.string()));
  const auto second = children_.xrayProcess->Pid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(Eventually([&] { return !PidRunning(first); }));
  EXPECT_TRUE(children_.xrayProcess->IsAlive());
}

TEST_F(TunnelChildrenTest, XrayOutputIsPumpedWithItsPrefixes) {
  // The stand-in prints everything, then exits: both readers reach end of file.
  ScopedEnv fault("CORVANE_XRAY_FAULT", std::string("exit-after=300"));
  std::atomic<int> finished{0};
  // Each pump runs on a detached thread that owns its PipeEnd and counts itself when it returns;
  // finished reaching 2 means stdout and stderr were both drained.
  children_.startReader = [&finished](OutputPump pump, PipeEnd end, const std::string& stream) {
    std::thread(
        [&finished, pump, stream](PipeEnd own) {
          pump(std::move(own), stream);
          ++finished;
        },
        std::move(end))
        .detach();
  };
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ::testing::internal::CaptureStderr();
  const bool started = children_.StartXray(config.string());
  // Waits up to 30 s. KillOrphanConsoles runs on each poll, so a leftover console holding the
  // pipes cannot keep a reader from end of file.
  const bool drained = started && Eventually([&] {
    if (finished == 2) return true;
    testing::KillOrphanConsoles();  // Wine: a console left behind must not hold the pipes
    return false;
  }, 30000);
  // Capture ends before the ASSERTs, so it is closed even when started or drained is false.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  ASSERT_TRUE(drained) << err;
  // The stand-in prints its version on standard output and "started" on standard error.
  EXPECT_NE(err.find("[Xray stdout] Xray 1.8.4 (stand-in)"), std::string::npos) << err;
  EXPECT_NE(err.find("[Xray stderr] "), std::string::npos) << err;
  EXPECT_NE(err.find("core: Xray 1.8.4 started"), std::string::npos) << err;
  // It runs in its own folder.
  const std::string folderLine = "stand-in working folder: " + Utf8Path(world_.bin());
  // Either line ending is accepted, since the Xray pump passes the child's line ends through as
  // printed.
  EXPECT_TRUE(err.find(folderLine + "\n") != std::string::npos || err.find(folderLine + "\r\n") != std::string::npos)
      << err;
  // Windows: asked to hide (SW_HIDE with STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES), no
  // console window. Elsewhere there is no window to report.
  if (std::string(testing::kHiddenWindowLine).empty()) {
    // This platform prints no window line at all.
    EXPECT_EQ(err.find("stand-in window: "), std::string::npos) << err;
  } else {
    // The child must report exactly the show state and flags it was started with.
    EXPECT_NE(err.find(testing::kHiddenWindowLine), std::string::npos) << err;
  }
}

TEST_F(TunnelChildrenTest, ReaderThatCannotStartFailsTheStartAndEndsTheChild) {
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  struct Case {
    bool tun2socks;
    int failingReader;  // 1: stdout's reader, 2: stderr's (stdout's already runs)
  };
  // Both programs, with either the first or the second reader start throwing; when stderr's start
  // throws, stdout's reader is already running.
  for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}}) {
    int calls = 0;
    // calls counts reader starts within one start attempt; the start numbered failingReader throws
    // the same system_error std::thread throws when it cannot create a thread.
    children_.startReader = [&calls, c](OutputPump pump, PipeEnd end, const std::string& stream) {
      if (++calls == c.failingReader)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(pump, std::move(end), stream).detach();
    };
    bool started = true;
    ::testing::internal::CaptureStderr();
    // The exception must be caught inside the start, which then returns false.
    EXPECT_NO_THROW(started = c.tun2socks ? children_.StartTun2Socks(1080) : children_.StartXray(config.string()));
    ::testing::internal::GetCapturedStderr();
    const auto& record = c.tun2socks ? children_.tun2socksProcess : children_.xrayProcess;
    // The record stays and keeps the launched child's pid, yet owns no process, and that pid must
    // vanish from the list.
    ASSERT_TRUE(record);
    EXPECT_FALSE(started) << c.tun2socks << c.failingReader;
    EXPECT_FALSE(record->HasProcess());
    const auto pid = record->Pid();
    EXPECT_NE(pid, 0u);
    EXPECT_TRUE(Eventually([&] { return !PidRunning(pid); })) << c.tun2socks << c.failingReader;
  }
}

TEST_F(TunnelChildrenTest, StartFailsForAMissingProgram) {
  children_.xrayPath = world_.root() / "missing" / "xray.exe";
  EXPECT_FALSE(children_.StartXray("c.json"));
  // A failed launch still leaves a record, just one without a process.
  ASSERT_TRUE(children_.xrayProcess);  // an empty record
  EXPECT_FALSE(children_.xrayProcess->HasProcess());
}

TEST_F(TunnelChildrenTest, ChildThatExitsByItselfIsNoLongerAlive) {
  ScopedEnv fault("CORVANE_XRAY_FAULT", std::string("exit-after=200"));
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ASSERT_TRUE(children_.StartXray(config.string()));
  // IsAlive must notice an exit nobody asked for.
  EXPECT_TRUE(Eventually([&] { return !children_.xrayProcess->IsAlive(); }));
}

TEST_F(TunnelChildrenTest, ValidationFollowsTheExitCode) {
  const auto good = world_.WriteConfig("good.json", ClientConfig(1, 2));
  // Not valid JSON, so the world's xray rejects it.
  const auto bad = world_.WriteConfig("bad.json", "{ not json");
  EXPECT_TRUE(children_.ValidateXrayConfig(good.string()));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(children_.ValidateXrayConfig(bad.string()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failure message quotes the program's exit code, here 23.
  EXPECT_NE(err.find("VPN Service: Xray config validation failed (exit 23)"), std::string::npos) << err;

  // Without an xrayPath validation fails; with a path that does not exist it also logs that
  // validation could not be run, which is a different message from a rejected config.
  TunnelChildren none;
  EXPECT_FALSE(none.ValidateXrayConfig(good.string()));
  none.xrayPath = world_.root() / "missing.exe";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(none.ValidateXrayConfig(good.string()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("VPN Service: Could not run xray config validation"),
            std::string::npos);
}

TEST_F(TunnelChildrenTest, RejectedValidationReturnsOnlyAfterXrayExits) {
  ScopedEnv fault("CORVANE_XRAY_FAULT", std::string("reject-test,test-delay=600"));
  const auto good = world_.WriteConfig("good.json", ClientConfig(1, 2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(children_.ValidateXrayConfig(good.string()));
  // The program rejects only after 600 ms, so returning sooner would mean the call did not wait
  // for its exit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

// Sends `bytes` through the stand-in's SOCKS inbound to a local echo-less sink that answers
// with `replyBytes`; returns true when the exchange completed.
bool RelayThroughSocks(int socksPort, std::size_t bytes, std::size_t replyBytes) {
  standin::NetInit();
  // Port 0 lets the system pick a free port, which LocalPort reads back.
  const auto listener = standin::ListenTcp("127.0.0.1", 0);
  const int targetPort = standin::LocalPort(listener);
  // The target reads exactly bytes bytes, answers with replyBytes bytes of 'r', and shuts down its
  // sending side before closing.
  std::thread target([&] {
    const auto conn = standin::AcceptTcp(listener);
    std::string got(bytes, '\0');
    standin::RecvExact(conn, &got[0], bytes);
    const std::string reply(replyBytes, 'r');
    standin::SendAll(conn, reply.data(), reply.size());
    standin::ShutdownSend(conn);
    standin::CloseSocket(conn);
  });
  bool ok = false;
  const auto s = standin::ConnectTcp("127.0.0.1", socksPort);
  if (s != standin::kNoSocket) {
    // SOCKS5 greeting: version 5, one method, method 0 (no authentication); the server answers
    // with two bytes.
    unsigned char hello[3] = {5, 1, 0};
    unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(targetPort >> 8),
                                 static_cast<unsigned char>(targetPort & 0xFF)};
    char reply[10];
    const std::string payload(bytes, 'u');
    std::string answer(replyBytes, '\0');
    // Each step runs only if the step before it succeeded. The 10-byte reply's second byte must be
    // 0 (success), and every byte of the answer must be 'r'.
    ok = standin::SendAll(s, reinterpret_cast<char*>(hello), 3) && standin::RecvExact(s, reply, 2) &&
         standin::SendAll(s, reinterpret_cast<char*>(request), 10) && standin::RecvExact(s, reply, 10) &&
         reply[1] == 0 && standin::SendAll(s, payload.data(), payload.size()) &&
         standin::RecvExact(s, &answer[0], replyBytes) && answer == std::string(replyBytes, 'r');
    standin::CloseSocket(s);
  }
  // After a failure the target may still wait in AcceptTcp; a throwaway connection lets it return
  // so the join can finish.
  if (!ok) {  // unblock the target side
    const auto poke = standin::ConnectTcp("127.0.0.1", targetPort);
    standin::CloseSocket(poke);
  }
  target.join();
  standin::CloseSocket(listener);
  return ok;
}

// Finds the quoted name and reads the number after the first "value": before the next '}'; value +
// 8 skips that 8-character key. Returns -1 when the name is absent and 0 when its entry has no
// value. For example, an entry with "value":1500 gives 1500.
long long CounterValue(const std::string& output, const std::string& name) {
  const auto at = output.find("\"" + name + "\"");
  if (at == std::string::npos) return -1;
  const auto close = output.find('}', at);
  const auto value = output.find("\"value\":", at);
  if (value == std::string::npos || value > close) return 0;
  return std::stoll(output.substr(value + 8));
}

TEST_F(TunnelChildrenTest, CaptureReadsCountersThatGrowWithRelayedTraffic) {
  const int socksPort = testing::FreeLoopbackPort();
  const int apiPort = testing::FreeLoopbackPort();
  const auto config = world_.WriteConfig("client.json", ClientConfig(socksPort, apiPort));
  ASSERT_TRUE(children_.StartXray(config.string()));
  const std::string query = "api statsquery -server=127.0.0.1:" + std::to_string(apiPort);
  std::string output = "untouched";
  // Polls until the api inbound answers with at least one stat, since the program needs time after
  // starting to open its ports.
  ASSERT_TRUE(Eventually([&] { return children_.RunXrayCapture(query, output) && output.find("\"stat\"") != std::string::npos; }))
      << output;
  EXPECT_EQ(CounterValue(output, "outbound>>>proxy>>>traffic>>>uplink"), 0);

  // Uplink is 1000 + 500 = 1500 bytes and downlink 3000 + 10 = 3010. Downlink is polled because
  // the counter may update after the relay returns.
  ASSERT_TRUE(RelayThroughSocks(socksPort, 1000, 3000));
  ASSERT_TRUE(RelayThroughSocks(socksPort, 500, 10));
  ASSERT_TRUE(Eventually([&] {
    return children_.RunXrayCapture(query, output) && CounterValue(output, "outbound>>>proxy>>>traffic>>>downlink") == 3010;
  })) << output;
  EXPECT_EQ(CounterValue(output, "outbound>>>proxy>>>traffic>>>uplink"), 1500);

  // The proxy-mode form prints the same counters, one name and one value per line.
  std::string lines;
  // This form indents each "value": on its own line with a space after the colon, which
  // CounterValue does not parse, so the text is searched for literally.
  ASSERT_TRUE(children_.RunXrayCapture("api statsquery -s 127.0.0.1:" + std::to_string(apiPort) + " -pattern \"\"", lines));
  EXPECT_NE(lines.find("            \"value\": 1500"), std::string::npos) << lines;

  // Standard error reaches the same pipe; a missing program is a failure that leaves output alone.
  ASSERT_TRUE(children_.RunXrayCapture("api statsquery -server=127.0.0.1:1", output));
  EXPECT_NE(output.find("failed to dial"), std::string::npos) << output;
  TunnelChildren none;
  none.xrayPath = world_.root() / "missing.exe";
  std::string kept = "kept";
  // A missing program returns false and leaves output as it was; with no xrayPath at all, the call
  // fails too.
  EXPECT_FALSE(none.RunXrayCapture("version", kept));
  EXPECT_EQ(kept, "kept");
  TunnelChildren empty;
  EXPECT_FALSE(empty.RunXrayCapture("version", kept));
}

TEST_F(TunnelChildrenTest, Tun2SocksStartsWithItsCommandLineAndLogsItsOutput) {
  // Every test here that starts tun2socks successfully sets this variable first.
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  ::testing::internal::CaptureStderr();
  const bool started = children_.StartTun2Socks(10807);
  const bool ready = started && Eventually([] { return testing::TunnelLogHasLine("[TUN] device Corvane ready\""); });
  const bool alive = started && children_.tun2socksProcess->IsAlive();
  // Stopping before the capture ends keeps any messages from the stop in err.
  children_.StopChildren();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << err;
  // The logged command quotes the program path and passes the device, the SOCKS address built from
  // port 10807, and the log level.
  EXPECT_NE(err.find("VPN Service: Starting Tun2Socks with command: \"" + NarrowPath(world_.tun2socks()) +
                     "\" -device tun://Corvane -proxy socks5://127.0.0.1:10807 -loglevel info\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("VPN Service: Tun2Socks process started successfully (PID: "), std::string::npos);
  std::string log;
  for (const auto& line : testing::TunnelLogLines()) log += line + "\n";
  EXPECT_TRUE(ready) << log;
  EXPECT_TRUE(alive) << log;
  // StopChildren empties tun2socksProcess.
  EXPECT_FALSE(children_.tun2socksProcess);
}

TEST_F(TunnelChildrenTest, Tun2SocksLaunchFailureIsReported) {
  children_.tun2socksPath = world_.root() / "missing" / "tun2socks.exe";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(children_.StartTun2Socks(1080));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VPN Service: Failed to launch tun2socks. Error code: "), std::string::npos) << err;
  // A failed launch reports its error code and the Administrator hint.
  EXPECT_NE(err.find("VPN Service: Make sure the application is running as Administrator!\n"), std::string::npos);
}

TEST_F(TunnelChildrenTest, StopChildrenEndsBoth) {
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  const auto config = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(children_.StartXray(config.string()));
  ASSERT_TRUE(children_.StartTun2Socks(1080));
  const auto xrayPid = children_.xrayProcess->Pid();
  const auto tunPid = children_.tun2socksProcess->Pid();
  children_.StopChildren();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(children_.xrayProcess);
  EXPECT_FALSE(children_.tun2socksProcess);
  EXPECT_TRUE(Eventually([&] { return !PidRunning(xrayPid) && !PidRunning(tunPid); }));
  // A second stop with both records already empty must do nothing harmful.
  children_.StopChildren();  // nothing left: harmless
}

// A held child is ended with its tree: here the command interpreter and the xray.exe it waits for.
TEST_F(TunnelChildrenTest, EndingAHeldChildEndsWhatItStarted) {
  const auto idle = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  LaunchSpec launch;
  launch.commandLine = testing::InterpreterRunningXray(world_.xray(), idle);
  // A held child runs none of its program until Resume.
  launch.held = true;
  ChildProcess shell;
  unsigned long error = 0;
  ASSERT_TRUE(LaunchChild(launch, shell, error)) << error;
  ASSERT_TRUE(shell.Resume(error)) << error;
  // Both sides go through ComparablePath, so differences in how the listing and the path are
  // spelled do not matter.
  const std::string xray = standin::ComparablePath(Utf8Path(world_.xray()));
  std::uint32_t grandchild = 0;
  // The grandchild is found by its image path, not by parentage; the interpreter may take a while
  // to start it.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : standin::ListProcesses())
      if (standin::ComparablePath(p.imagePath) == xray) grandchild = p.pid;
    return grandchild != 0;
  }, 30000));
  shell.Terminate();
  // The check needs both pid and image to match, so a reused pid with another image does not count
  // as still running.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : standin::ListProcesses())
      if (p.pid == grandchild && standin::ComparablePath(p.imagePath) == xray) return false;
    return true;
  }));
}

// Stops end only what this record started: the same xray.exe started by another program
// (another record here, as another test process or the plugin's delay probe would), and an
// xray.exe of another folder, both outlive a start and a stop of the children.
TEST_F(TunnelChildrenTest, StopEndsOnlyTheChildrenThisRecordStarted) {
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  const auto idle = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  testing::TempFolder elsewhere("other-xray");
  const fs::path otherCopy = elsewhere.path() / "xray.exe";
  fs::copy_file(world_.xray(), otherCopy);
  // Gives the owner execute rights so the copy can run on POSIX.
  fs::permissions(otherCopy, fs::perms::owner_all, fs::perm_options::add);
  // These processes are launched directly with LaunchChild, outside children_, so no stop of
  // children_ may reach them.
  auto startStranger = [&](const fs::path& program, ChildProcess& child) {
    LaunchSpec launch;
    launch.commandLine = "\"" + Utf8Path(program) + "\" -config \"" + Utf8Path(idle) + "\"";
    unsigned long error = 0;
    ASSERT_TRUE(LaunchChild(launch, child, error)) << error;
  };
  ChildProcess sameImage, otherFolder;
  startStranger(world_.xray(), sameImage);
  startStranger(otherCopy, otherFolder);

  ::testing::internal::CaptureStderr();
  // Two rounds, so a second start and stop also leave them alone.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(children_.StartXray(idle.string()));
    ASSERT_TRUE(children_.StartTun2Socks(1080));
    const auto xrayPid = children_.xrayProcess->Pid();
    const auto tunPid = children_.tun2socksProcess->Pid();
    children_.StopChildren();
    EXPECT_TRUE(Eventually([&] { return !PidRunning(xrayPid) && !PidRunning(tunPid); }));
  }
  children_.StopChildren();  // with nothing started: ends nothing either
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sameImage.IsAlive());
  EXPECT_TRUE(otherFolder.IsAlive());
  // No taskkill call may be recorded: stopping must not end processes by image name.
  for (const auto& call : world_.Calls()) EXPECT_EQ(call.rfind("taskkill", 0), std::string::npos) << call;
}

// Each child is recorded while it is held: its id is known and it has run none of its program
// (it serves nothing yet); a record that throws leaves no child behind.
TEST_F(TunnelChildrenTest, ChildrenAreRecordedBeforeTheyRun) {
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  const int socks = testing::FreeLoopbackPort();
  const auto config = world_.WriteConfig("good.json", ClientConfig(socks, testing::FreeLoopbackPort()));
  std::vector<std::pair<std::uint32_t, fs::path>> recorded;
  bool servedWhileHeld = false;
  // Called for each child while it is held. The first call (xray) waits 300 ms and then tries the
  // SOCKS port, which a held child cannot have opened yet.
  children_.recordChild = [&](std::uint32_t pid, const fs::path& image) {
    recorded.emplace_back(pid, image);
    if (recorded.size() != 1) return;  // Xray serves the port; tun2socks finds it served
    // Long enough for a running stand-in to open its port; a held one never does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const standin::Socket s = standin::ConnectTcp("127.0.0.1", socks);
    if (s != standin::kNoSocket) {
      servedWhileHeld = true;
      standin::CloseSocket(s);
    }
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(children_.StartXray(config.string()));
  ASSERT_TRUE(children_.StartTun2Socks(static_cast<std::uint16_t>(socks)));
  // Xray is recorded first and tun2socks second, each with its record's pid and the world's
  // program path.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], std::make_pair(children_.xrayProcess->Pid(), world_.xray()));
  EXPECT_EQ(recorded[1], std::make_pair(children_.tun2socksProcess->Pid(), world_.tun2socks()));
  EXPECT_FALSE(servedWhileHeld);
  // Once let go it runs as usual.
  EXPECT_TRUE(Eventually([&] {
    const standin::Socket s = standin::ConnectTcp("127.0.0.1", socks);
    if (s == standin::kNoSocket) return false;
    standin::CloseSocket(s);
    return true;
  }));
  children_.StopChildren();

  std::uint32_t thrown = 0;
  // A throwing recordChild must make the start return false, and the held child whose pid it saw
  // must be ended.
  children_.recordChild = [&](std::uint32_t pid, const fs::path&) {
    thrown = pid;
    throw std::runtime_error("disk full");
  };
  EXPECT_FALSE(children_.StartXray(config.string()));
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(thrown, 0u);
  EXPECT_TRUE(Eventually([&] { return !PidRunning(thrown); }));
}

// Another part of the host process holds an inheritable pipe while it starts a child of its
// own. Our children must not take its write end along, or its reader waits as long as they run.
TEST_F(TunnelChildrenTest, ChildrenInheritOnlyTheirOwnHandles) {
  PipeEnd read, write;
  // The write end goes to any child started with every inheritable handle inherited.
  ASSERT_TRUE(testing::CreateInheritablePipe(read, write));
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  const auto idle = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  const auto good = world_.WriteConfig("good.json", ClientConfig(1, 2));
  ::testing::internal::CaptureStderr();
  // Every kind of launch happens while the write end is open: both long-running children, a
  // capture, a validation and a hidden command.
  const bool started = children_.StartXray(idle.string()) && children_.StartTun2Socks(1080);
  std::string output;
  EXPECT_TRUE(children_.RunXrayCapture("version", output));
  EXPECT_TRUE(children_.ValidateXrayConfig(good.string()));
  EXPECT_TRUE(RunHiddenCommand("netsh inherit check", 15000, true));
  // This drops the only copy in this process; had a child inherited it, the read end would see no
  // end of file while that child runs.
  write.Close();
  // End of file once our own copy is gone, while xray and tun2socks still run.
  std::size_t waiting = 0;
  // Poll returns kClosed only at end of file; waits up to 5 s.
  const bool closed = Eventually([&] { return read.Poll(waiting) == PipeEnd::State::kClosed; }, 5000);
  const bool alive = started && children_.xrayProcess->IsAlive() && children_.tun2socksProcess->IsAlive();
  children_.StopChildren();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << err;
  EXPECT_TRUE(alive);
  EXPECT_TRUE(closed) << "a child kept the other pipe's write end";
}

// Other code in the host process starts programs with inheritance on (and no list) while
// captures run. None of them may keep a capture waiting: each lives until the test ends.
TEST_F(TunnelChildrenTest, ThirdProcessStartedDuringACaptureDoesNotHoldItOpen) {
  const auto idle = world_.WriteConfig("idle.json", "{\"outbounds\":[]}");
  constexpr int kCaptures = 8;
  constexpr std::size_t kThirdProcesses = 12;
  std::atomic<bool> capturing{true};
  std::atomic<int> finished{0};
  std::mutex lock;
  std::vector<std::unique_ptr<testing::ThirdProcess>> third;
  // Keeps starting processes that inherit every inheritable handle, until 12 exist or the captures
  // are done.
  std::thread starter([&] {
    while (capturing) {
      // The world's xray with the idle config keeps running until its ThirdProcess is destroyed.
      auto process = testing::ThirdProcess::Start(world_.xray(), {"-config", Utf8Path(idle)});
      std::lock_guard<std::mutex> guard(lock);
      if (process) third.push_back(std::move(process));
      if (third.size() >= kThirdProcesses) break;
    }
  });
  std::thread captures([&] {
    for (int i = 0; i < kCaptures; ++i) {
      std::string output;
      // A capture counts only when it returned true and its output holds the version text.
      if (children_.RunXrayCapture("version", output) && output.find("Xray 1.8.4") != std::string::npos) ++finished;
    }
  });
  // Judged while the third processes still live, so a capture whose pipe one of them held would
  // not count.
  const bool done = Eventually([&] { return finished == kCaptures; }, 30000);
  capturing = false;
  starter.join();
  std::size_t started = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    started = third.size();
    // Destroying each ThirdProcess kills it, which lets a stuck capture thread finish so the join
    // below returns.
    third.clear();  // ends them, so a capture held open would end now too
  }
  captures.join();
  EXPECT_TRUE(done) << finished << " of " << kCaptures << " captures finished while other programs ran";
  EXPECT_EQ(finished, kCaptures);
  // At least one third process must have started, or no capture overlapped one.
  EXPECT_GT(started, 0u);
}

// Folders named outside the ANSI code page: the temporary folder (where the configuration is
// written) and the xray folder (the stand-ins' folder) both lie below such a name.
class NonAnsiFolders : public ::testing::TestWithParam<const char*> {};

TEST_P(NonAnsiFolders, ValidationStartCaptureAndStopWork) {
  const std::string name = GetParam();
  testing::TempFolder base("nonansi");
  const fs::path temp = base.path() / PathFromUtf8(name) / "Temp";
  fs::create_directories(temp);
  const int socksPort = testing::FreeLoopbackPort();
  const int apiPort = testing::FreeLoopbackPort();
  // The user's temporary folder is the non-ANSI one while the world and the configuration
  // file are made there. (Then it goes back: the test framework's own output capture
  // makes its files through the ANSI calls.)
  std::optional<ScopedEnv> tmp, tempVar, tmpdir;
  // TMP, TEMP and TMPDIR cover the temporary-folder lookups of Windows and POSIX; optional lets
  // them be reset early.
  tmp.emplace("TMP", Utf8Path(temp));
  tempVar.emplace("TEMP", Utf8Path(temp));
  tmpdir.emplace("TMPDIR", Utf8Path(temp));
  StandinWorld world;
  // The world is made below the temporary folder, so its bin path must contain the name.
  ASSERT_NE(Utf8Path(world.bin()).find(name), std::string::npos) << Utf8Path(world.bin());
  fs::path config;
  ASSERT_TRUE(WriteTunnelConfigFile(ClientConfig(socksPort, apiPort), config));
  // The config must land in a tessarine_vpn folder below the current temporary folder.
  EXPECT_TRUE(fs::equivalent(config.parent_path(), temp / "tessarine_vpn")) << Utf8Path(config);
  tmp.reset();
  tempVar.reset();
  tmpdir.reset();

  const fs::path assets = world.root() / PathFromUtf8(name + " assets");
  // The asset folder's name is outside the ANSI code page too; the program reports the folder it
  // received, which is checked below.
  fs::create_directories(assets);
  ScopedEnv assetVar("XRAY_LOCATION_ASSET", std::nullopt);  // restored afterwards
  os::SetEnvPath("XRAY_LOCATION_ASSET", assets);

  TunnelChildren children;
  children.xrayPath = world.xray();
  children.tun2socksPath = world.tun2socks();

  EXPECT_TRUE(children.ValidateXrayConfig(Utf8Path(config)));
  ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
  ::testing::internal::CaptureStderr();
  const bool xrayStarted = children.StartXray(Utf8Path(config));
  // The stand-in read the configuration: its SOCKS inbound relays and its counters follow.
  const bool listening = xrayStarted && Eventually([&] {
    const auto probe = standin::ConnectTcp("127.0.0.1", socksPort);
    standin::CloseSocket(probe);
    return probe != standin::kNoSocket;
  });
  // 100 bytes go up and 250 come down; the uplink counter must reach 100.
  const bool relayed = listening && RelayThroughSocks(socksPort, 100, 250);
  std::string stats;
  const std::string query = "api statsquery -server=127.0.0.1:" + std::to_string(apiPort);
  const bool counted = relayed && Eventually([&] {
    return children.RunXrayCapture(query, stats) && CounterValue(stats, "outbound>>>proxy>>>traffic>>>uplink") == 100;
  });
  const bool tunStarted = children.StartTun2Socks(static_cast<std::uint16_t>(socksPort));
  // Pids are read only after a successful start, 0 otherwise.
  const auto xrayPid = xrayStarted ? children.xrayProcess->Pid() : 0;
  const auto tunPid = tunStarted ? children.tun2socksProcess->Pid() : 0;
  const bool bothAlive = xrayStarted && tunStarted && children.xrayProcess->IsAlive() &&
                         children.tun2socksProcess->IsAlive();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the readers pass the last lines on
  children.StopChildren();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(xrayStarted) << err;
  EXPECT_TRUE(listening) << err;
  EXPECT_TRUE(relayed);
  EXPECT_TRUE(counted) << stats;
  EXPECT_TRUE(tunStarted) << err;
  EXPECT_TRUE(bothAlive) << err;
  // Both reported folders must name the non-ANSI paths unchanged.
  EXPECT_NE(err.find("stand-in working folder: " + Utf8Path(world.bin())), std::string::npos) << err;
  EXPECT_NE(err.find("stand-in asset folder: " + Utf8Path(assets)), std::string::npos) << err;
  EXPECT_NE(err.find("VPN Service: Starting Tun2Socks with command: \"" + Utf8Path(world.tun2socks()) +
                     "\" -device tun://Corvane -proxy socks5://127.0.0.1:" + std::to_string(socksPort) +
                     " -loglevel info"),
            std::string::npos)
      << err;
  EXPECT_TRUE(Eventually([&] { return !PidRunning(xrayPid) && !PidRunning(tunPid); }));
  // RemoveTempConfig must delete the file it was given.
  RemoveTempConfig(config);
  EXPECT_FALSE(fs::exists(config));
}

// Cyrillic and CJK (neither in a Western code page; CJK in no Cyrillic one either).
INSTANTIATE_TEST_SUITE_P(Names, NonAnsiFolders,
                         ::testing::Values("\xD0\x94\xD0\xB0\xD1\x80\xD1\x8C\xD1\x8F",
                                           "\xE7\xA8\x8B\xE5\xBA\x8F"));

}  // namespace
}  // namespace corvane
