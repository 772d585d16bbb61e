// A session killed without its teardown, inside the world (tests/world): the next start of the
// service, or the next controller of a host program, puts the machine back as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "client/vpn_ipc_client.h"
#include "core/assets/path_text.h"
#include "core/controller/vpn_controller.h"
#include "core/journal/session_journal.h"
#include "core/os/folders.h"
#include "core/process/child_process.h"
#include "core/proxy/system_proxy.h"
#include "ipc/pipe_transport.h"
#include "tests/service/service_process.h"
#include "tests/standins/standin_os.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"
#include "tests/world/world.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::world;

constexpr int kApiPort = 10086;
const SnapshotExcept kSubnetRoutes{{"192.168.0.0/16"}};
// What the user had before any session: restored as it was, not merely turned off.
const SystemProxySettings kUsersProxy{kProxyFlagsDirect, "http=old.corp.test:3128", "<local>"};

// The world's configuration, its inbounds written the way users do ("port" first).
std::string Config(int socks) { return VlessConfig(socks, kApiPort, {"192.168.0.0/16"}); }

bool ProxyPointsAt(int socks) {
  SystemProxySettings now;
  return ReadSystemProxy(now) && now.server == "socks=localhost:" + std::to_string(socks);
}

bool DnsSet() {
  for (const auto& line : testing::SplitLines(testing::ReadFileBytes(DnsFile())))
    if (line.rfind("Corvane ", 0) == 0) return true;
  return false;
}

// The proxy session queries its counters with a short-lived xray.exe each second. Under Wine a
// child still starting up when its parent is killed never reaches its main and stays for ever
// (Windows does not tie a child to its parent like that). So under Wine a proxy session's
// process is killed while it is suspended and has no child but the session's own xray.exe.
void KillBetweenCounterQueries(std::uint32_t pid, const std::function<void()>& kill) {
  for (int attempt = 0; testing::RunningUnderWine() && attempt < 100; ++attempt) {
    if (!standin::SuspendProcess(pid)) break;
    // Wine stops a thread that is in a system call only when the call returns: a child being
    // created shows up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int children = 0;
    for (const auto& p : standin::ListProcesses())
      if (p.parentPid == pid && p.imageName == "xray.exe") ++children;
    if (children <= 1) break;
    standin::ResumeProcess(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  kill();
}

class CrashWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InWorld()) GTEST_SKIP() << "needs the end-to-end world (tests/world/run_in_world.sh)";
    if (os::GetEnv("CORVANE_CRASH_HOST") || os::GetEnv("CORVANE_CRASH_RECOVER")) GTEST_SKIP() << "a child program of KilledHost";
    for (const char* asset : {"geoip.dat", "geosite.dat", "wintun.dll"}) testing::WriteFileBytes(standins_.bin() / asset, "");
    ASSERT_TRUE(RestoreSystemProxy(kUsersProxy));
    before_ = Take();
    ASSERT_EQ(before_.sections.count("errors"), 0u) << before_.sections["errors"].front();
    socks_ = testing::FreeLoopbackPort();
  }

  // The world's snapshot and the system proxy as this account reads it.
  Snapshot Take() {
    std::vector<fs::path> extra;
    if (!testing::RunningUnderWine()) extra.push_back(store_.path() / "internet_settings" / "proxy");
    Snapshot snap;
    WaitUntil([&] { return (snap = TakeSnapshot(extra)).sections.count("errors") == 0; }, 20000);
    SystemProxySettings proxy;
    auto& section = snap.sections["proxy"];
    if (ReadSystemProxy(proxy))
      section = {"flags " + std::to_string(proxy.flags & kProxyFlagsProxy ? 2 : 1), "server " + proxy.server};
    return snap;
  }

  void ExpectRestored() {
    std::string diff;
    EXPECT_TRUE(WaitUntil([&] { return (diff = SnapshotDiff(before_, Take(), kSubnetRoutes)).empty(); }, 15000)) << diff;
  }

  std::unique_ptr<testing::ServiceProcess> StartService() {
    auto service = std::make_unique<testing::ServiceProcess>(testing::BuiltProgram("CORVANE_SERVICE_EXE"),
                                                             folder_.path() / "service.out", standins_.bin());
    EXPECT_TRUE(service->started());
    // The pipe answers only after what a killed service left has been undone.
    EXPECT_TRUE(WaitUntil([] { return ipc::OpenPipeClient(ipc::kPipeName, 10).connection != nullptr; }, 30000));
    return service;
  }

  fs::path Journal(const std::string& name) const { return journal::JournalPath(name); }

  // The recovery's summary line is in the tunnel log after line `from`; the log from there is
  // shown when the test has failed.
  void ExpectSummaryLogged(std::size_t from) {
    const auto lines = testing::TunnelLogLines();
    bool summary = false;
    for (std::size_t i = from; i < lines.size(); ++i) summary |= lines[i].find("Recovered leftover session: ") != std::string::npos;
    EXPECT_TRUE(summary);
    if (HasFailure())
      for (std::size_t i = from; i < lines.size(); ++i) std::cerr << "log: " << lines[i] << "\n";
  }

  testing::TempFolder folder_{"crash"};
  testing::TempFolder store_{"crash-store"};
  testing::ScopedEnv pipeDir_{"CORVANE_PIPE_DIR", (folder_.path() / "pipe").string()};
  testing::ScopedEnv appData_{"CORVANE_APPDATA", store_.path().string()};
  testing::StandinWorld standins_;
  Snapshot before_;
  int socks_ = 0;
};

struct KillCase {
  const char* name;
  bool proxyOnly;
  const char* holdAt;  // a stand-in holds where its line has this text; nullptr: connected
};

class KilledService : public CrashWorld {
 protected:
  // Connects through the service, kills it in the case's state, starts it again: the machine
  // is as before the connect.
  void KillAndRestart(const KillCase& c) {
    SCOPED_TRACE(c.name);
    const fs::path hold = folder_.path() / "hold";
    testing::ScopedEnv holdFile("CORVANE_STANDIN_HOLD", Utf8Path(hold));
    testing::ScopedEnv holdAt("CORVANE_STANDIN_HOLD_AT", c.holdAt ? c.holdAt : "");
    if (c.holdAt) testing::WriteFileBytes(hold, "");
    auto service = StartService();
    std::string error;
    ASSERT_TRUE(ipc::VpnIpcClient::Start(Config(socks_), c.proxyOnly, &error)) << error;
    if (c.proxyOnly) {
      ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(socks_); }, 30000));
    } else if (c.holdAt) {
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(hold.string() + ".held"); }, 60000))
          << testing::ReadFileBytes(folder_.path() / "service.out");
    } else {
      ASSERT_TRUE(WaitUntil(DnsSet, 60000)) << testing::ReadFileBytes(folder_.path() / "service.out");
    }
    ASSERT_TRUE(fs::exists(Journal("service")));
    if (c.proxyOnly) {
      KillBetweenCounterQueries(service->pid(), [&] { service->Kill(); });
    } else {
      service->Kill();
    }
    fs::remove(hold);
    fs::remove(hold.string() + ".held");
    EXPECT_NE(SnapshotDiff(before_, Take(), kSubnetRoutes), "");  // the kill left the session behind

    const std::size_t logFrom = testing::TunnelLogLines().size();
    service = StartService();
    ExpectRestored();
    EXPECT_FALSE(fs::exists(Journal("service")));
    ExpectSummaryLogged(logFrom);
    if (HasFailure()) {
      for (const auto& p : standin::ListProcesses())
        std::cerr << "process: " << p.pid << " " << p.imageName << " parent " << p.parentPid << "\n";
      for (const auto& call : standins_.Calls()) std::cerr << "stand-in call: " << call << "\n";
    }
  }
};

TEST_F(KilledService, ConnectedInTunnelModeThenInTheRoutingPhase) {
  KillAndRestart({"connected in tunnel mode", false, nullptr});
  KillAndRestart({"in the routing phase", false, "set interface interface="});
}

// Both children run (recorded before they ran) and tun2socks has not made the adapter yet.
TEST_F(KilledService, WhileTun2SocksStarts) {
  KillAndRestart({"while tun2socks starts", false, "-device tun://Corvane"});
}

TEST_F(KilledService, ConnectedInProxyMode) {
  KillAndRestart({"connected in proxy mode", true, nullptr});
}

// The host program of the in-process path: creates the process's controller, connects in the
// mode CORVANE_CRASH_MODE names (tunnel, routing, proxy) and waits to be killed. Runs only as
// a child of KilledHost.
TEST(CrashWorldHost, ConnectsAndWaitsToBeKilled) {
  const auto ready = os::GetEnv("CORVANE_CRASH_HOST");
  if (!ready || !InWorld()) GTEST_SKIP() << "runs only as the killed host program of KilledHost";
  const std::string mode = os::GetEnv("CORVANE_CRASH_MODE").value_or("tunnel");
  const int socks = std::stoi(os::GetEnv("CORVANE_CRASH_SOCKS").value_or("0"));
  std::string error;
  ASSERT_TRUE(VpnController::Instance().Start(Config(socks), mode == "proxy", &error)) << error;
  if (mode == "proxy") {
    ASSERT_TRUE(WaitUntil([&] { return ProxyPointsAt(socks); }, 30000));
  } else if (mode == "tunnel") {
    ASSERT_TRUE(WaitUntil(DnsSet, 60000));
  }  // routing: the test waits for the held command itself
  testing::WriteFileBytes(testing::FromUnixPath(*ready), "ready");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The program that recovers: its first controller undoes what the killed host left. Runs only
// as a child of KilledHost.
TEST(CrashWorldRecoverer, FirstControllerUndoesTheLeftover) {
  if (!os::GetEnv("CORVANE_CRASH_RECOVER") || !InWorld()) GTEST_SKIP() << "runs only as the recovering program of KilledHost";
  VpnController controller;
}

struct HostCase {
  const char* name;
  const char* mode;
};

class KilledHost : public CrashWorld {
 protected:
  // Starts this test program as a child that runs only the tests `filter` names.
  void RunSelf(const std::string& filter, ChildProcess& child) {
    const auto self = os::ExecutablePath();
    ASSERT_TRUE(self);
    LaunchSpec launch;
    launch.commandLine = "\"" + Utf8Path(*self) + "\" --gtest_filter=" + filter;
    launch.workingDir = Utf8Path(standins_.bin());
    unsigned long code = 0;
    ASSERT_TRUE(LaunchChild(launch, child, code)) << code;
  }

  // A host program that runs the controller itself is killed in the case's state; the next
  // program of the same account to create a controller undoes what it left.
  void KillAndRecover(const HostCase& c) {
    SCOPED_TRACE(c.name);
    const std::string mode = c.mode;
    const fs::path ready = folder_.path() / ("host-ready-" + mode);
    const fs::path hold = folder_.path() / "hold";
    testing::ScopedEnv holdFile("CORVANE_STANDIN_HOLD", Utf8Path(hold));
    testing::ScopedEnv holdAt("CORVANE_STANDIN_HOLD_AT", "set interface interface=");
    if (mode == "routing") testing::WriteFileBytes(hold, "");
    const fs::path journal = Journal(journal::ProcessJournalName());
    {
      testing::ScopedEnv host("CORVANE_CRASH_HOST", ready.string());
      testing::ScopedEnv hostMode("CORVANE_CRASH_MODE", mode);
      testing::ScopedEnv socks("CORVANE_CRASH_SOCKS", std::to_string(socks_));
      ChildProcess child;
      RunSelf("CrashWorldHost.*", child);
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready) || !child.IsAlive(); }, 60000));
      ASSERT_TRUE(fs::exists(ready));
      if (mode == "routing") {
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(hold.string() + ".held"); }, 60000));
      }
      ASSERT_TRUE(fs::exists(journal));
      const auto kill = [&] { child.TerminateAndWait(9, 10000); };
      if (mode == "proxy") {
        KillBetweenCounterQueries(child.Pid(), kill);
      } else {
        kill();
      }
    }
    fs::remove(hold);
    fs::remove(hold.string() + ".held");
    EXPECT_NE(SnapshotDiff(before_, Take(), kSubnetRoutes), "");  // the kill left the session behind

    const std::size_t logFrom = testing::TunnelLogLines().size();
    {
      testing::ScopedEnv recover("CORVANE_CRASH_RECOVER", "1");
      ChildProcess recoverer;
      RunSelf("CrashWorldRecoverer.*", recoverer);
      ASSERT_TRUE(WaitUntil([&] { return !recoverer.IsAlive(); }, 60000));
      EXPECT_EQ(recoverer.WaitForExit(), 0u);
    }
    ExpectRestored();
    EXPECT_FALSE(fs::exists(journal));
    ExpectSummaryLogged(logFrom);
  }
};

TEST_F(KilledHost, ConnectedInTunnelModeInTheRoutingPhaseAndInProxyMode) {
  KillAndRecover({"connected in tunnel mode", "tunnel"});
  KillAndRecover({"in the routing phase", "routing"});
  KillAndRecover({"connected in proxy mode", "proxy"});
}

}  // namespace
}  // namespace corvane
