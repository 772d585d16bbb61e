// A process killed at each moment between recording an intent and acting on it: the temporary
// configuration's name before the file, each child held until its id is recorded. Whatever the
// moment, recovery from the journal leaves no file and no child behind.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/assets/path_text.h"
#include "core/assets/temp_config.h"
#include "core/controller/session_recovery.h"
#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"
#include "core/os/folders.h"
#include "core/process/child_process.h"
#include "core/process/tunnel_children.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Each text is matched exactly by the host below. A name it does not recognise lets the host start
// both children and reach its FAIL without ever writing "ready", so the parent's check for that
// file fails for this moment.
const char* const kMoments[] = {
    "config name recorded",
    "config written",
    "xray held before its id is recorded",
    "xray recorded and held",
    "xray running",
    "tun2socks held before its id is recorded",
};

// Checks the condition first and then the deadline, polling every 20 ms. It returns true as soon
// as the condition holds and false once `ms` have passed without it. For example, ms = 15000 gives
// roughly 750 polls.
bool WaitFor(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The host: runs the engine's own steps up to its moment, says which children it has, and
// waits to be killed. Runs only as a child of KillMoments.
TEST(KillMomentHost, RunsToItsMomentAndWaits) {
  // Only the KillMoments fixture sets this variable, when it launches this same binary as a child.
  // In an ordinary run this test therefore skips itself.
  const auto moment = os::GetEnv("CORVANE_KILL_MOMENT");
  if (!moment) GTEST_SKIP() << "runs only as the killed host of KillMoments";
  // The fixture always sets CORVANE_KILL_DIR and CORVANE_KILL_BIN together with the moment, so
  // they are dereferenced without a check.
  const fs::path dir = testing::FromUnixPath(*os::GetEnv("CORVANE_KILL_DIR"));
  const fs::path bin = testing::FromUnixPath(*os::GetEnv("CORVANE_KILL_BIN"));
  journal::SessionJournal journal(dir / "session-host.journal");
  std::vector<std::uint32_t> pids;
  // Publishes the child pids known so far as space-separated text. It writes "ready.new" and then
  // renames it, so the parent, which waits for "ready" to exist, never reads half a list. It then
  // sleeps for the kill, and aborts if the kill never comes so the host cannot run past its
  // moment.
  auto readyAndWait = [&] {
    std::string text;
    for (auto pid : pids) text += std::to_string(pid) + " ";
    testing::WriteFileBytes(dir / "ready.new", text);
    fs::rename(dir / "ready.new", dir / "ready");
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::abort();
  };
  auto record = [&](std::uint32_t pid, const fs::path& image) {
    journal.Add(journal::ChildEntry(journal::kTunnelOwner, pid, Utf8Path(image)));
  };
  const std::string m = *moment;
  fs::path config;
  // The callback journals the configuration's name under the tunnel owner before
  // WriteTunnelConfigFile returns. The first moment therefore stops with the name recorded and the
  // call unfinished.
  WriteTunnelConfigFile("{\"outbounds\": []}", config, [&](const fs::path& name) {
    journal.Add(journal::FileEntry(journal::kTunnelOwner, Utf8Path(name)));
    if (m == "config name recorded") readyAndWait();
  });
  if (m == "config written") readyAndWait();

  TunnelChildren children;
  children.xrayPath = bin / "xray.exe";
  children.tun2socksPath = bin / "tun2socks.exe";
  // The pid is pushed before the "held before its id is recorded" moments stop. The parent then
  // checks that child is gone even though the journal does not name it.
  children.recordChild = [&](std::uint32_t pid, const fs::path& image) {
    pids.push_back(pid);
    // The moment "xray held before its id is recorded" stops at the first child whatever its
    // image. The tun2socks moment stops only when the image file name is tun2socks.exe.
    const bool tun2socks = image.filename() == "tun2socks.exe";
    if (m == "xray held before its id is recorded" || (tun2socks && m == "tun2socks held before its id is recorded"))
      readyAndWait();
    record(pid, image);
    if (m == "xray recorded and held") readyAndWait();
  };
  // Each moment before this point stops inside readyAndWait. The code from here on is reached only
  // by "xray running" and by names no branch matched.
  ASSERT_TRUE(children.StartXray(NarrowPath(config)));
  if (m == "xray running") readyAndWait();
  ASSERT_TRUE(children.StartTun2Socks(1080));
  FAIL() << "no such moment: " << m;
}

class KillMoments : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host run has CORVANE_KILL_MOMENT set; skipping here keeps a host from launching hosts of
    // its own.
    if (os::GetEnv("CORVANE_KILL_MOMENT")) GTEST_SKIP() << "the host itself";
  }

  // Nothing of `pid` runs any more: neither a child's program nor a copy of the host held
  // before its program.
  static bool Gone(std::uint32_t pid, const std::string& host) {
    return !journal::ProcessRunsImage(pid, "xray.exe") && !journal::ProcessRunsImage(pid, "tun2socks.exe") &&
           !journal::ProcessRunsImage(pid, host);
  }

  // Its bin() folder holds the programs the host starts as xray.exe and tun2socks.exe, and xray()
  // and tun2socks() name the same programs for recovery.
  testing::StandinWorld standins_;
  testing::TempFolder folder_{"kill-moment"};
};

TEST_F(KillMoments, RecoveryLeavesNoFileAndNoChildAtAnyMoment) {
  // The host is this very binary, so its file name is also what a held child may still run.
  const auto self = os::ExecutablePath();
  ASSERT_TRUE(self);
  const std::string host = Utf8Path(self->filename());
  // Each moment starts from empty dir and temp folders. A journal, ready file or configuration
  // left by the previous moment therefore cannot count for this one.
  for (const char* moment : kMoments) {
    SCOPED_TRACE(moment);
    const fs::path dir = folder_.path() / "dir";
    const fs::path temp = folder_.path() / "temp";
    fs::remove_all(dir);
    fs::remove_all(temp);
    fs::create_directories(dir);
    fs::create_directories(temp);
    std::string pidsText;
    {
      // The variables are scoped to this block, so they reach only the launched host. TMPDIR, TMP
      // and TEMP all point at temp, so the host's configuration lands in the folder counted below,
      // whichever of them is read.
      ScopedEnv momentEnv("CORVANE_KILL_MOMENT", std::string(moment));
      ScopedEnv dirEnv("CORVANE_KILL_DIR", Utf8Path(dir));
      ScopedEnv binEnv("CORVANE_KILL_BIN", Utf8Path(standins_.bin()));
      ScopedEnv tmpdir("TMPDIR", Utf8Path(temp));
      ScopedEnv tmp("TMP", Utf8Path(temp));
      ScopedEnv tempEnv("TEMP", Utf8Path(temp));
      ScopedEnv privateNamespace("CORVANE_TUN2SOCKS_PRIVATE_NETNS", std::string("1"));
      LaunchSpec launch;
      launch.commandLine = "\"" + Utf8Path(*self) + "\" --gtest_filter=KillMomentHost.*";
      ChildProcess child;
      unsigned long error = 0;
      ASSERT_TRUE(LaunchChild(launch, child, error)) << error;
      // Waits up to 60 s for "ready" or for the host to die. The next assertion tells the two
      // apart, so a host that exits early fails here instead of hanging.
      ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "ready") || !child.IsAlive(); }, 60000));
      ASSERT_TRUE(fs::exists(dir / "ready"));
      pidsText = testing::ReadFileBytes(dir / "ready");
      // Ends the host before recovery runs, waiting up to 10 s for it.
      child.TerminateAndWait(9, 10000);
    }
    std::vector<std::uint32_t> pids;
    std::istringstream in(pidsText);
    // Parses the pids back out of the text. The configuration moments write an empty list, and
    // reading stops at the first non-number.
    for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);

    journal::RecoveryEnv env = journal::SystemRecoveryEnv();
    std::vector<std::string> commands;
    // Commands are only collected. Every moment journals just files and children, so recovery must
    // issue none.
    env.runCommand = [&](const std::string& command, std::uint32_t, bool) {
      commands.push_back(command);
      return true;
    };
    env.installedImages = [&] { return std::vector<fs::path>{standins_.xray(), standins_.tun2socks()}; };
    // Recovery gets the same temp folder as the host, so the journaled configuration name lies
    // inside the temporary folder it accepts.
    env.tempDir = temp;
    std::vector<std::string> log;
    env.log = [&](const std::string& line) { log.push_back(line); };
    const journal::RecoveryReport report = journal::RecoverLeftoverSession(dir / "session-host.journal", env);
    EXPECT_FALSE(report.setAside);
    EXPECT_FALSE(fs::exists(dir / "session-host.journal"));
    EXPECT_TRUE(commands.empty());
    // Every pid the host reported is checked, including a child held before its id reached the
    // journal; each gets up to 15 s to go away.
    for (auto pid : pids) EXPECT_TRUE(WaitFor([&] { return Gone(pid, host); }, 15000)) << "pid " << pid;
    std::size_t files = 0;
    // Only regular files count, so folders made while writing the configuration may stay.
    for (const auto& entry : fs::recursive_directory_iterator(temp)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
    // The recovery log is printed only when this moment failed, to show what recovery did.
    if (HasFailure())
      for (const auto& line : log) std::cerr << "recovery: " << line << "\n";
  }
}

}  // namespace
}  // namespace corvane
