// Proxy mode through the tunnel service: the service runs under its own account, so its own
// system proxy is not the user's. The plugin (the user's process) points the user's proxy at
// the port the service reports Xray really listening on, and restores it when the session
// stops or Xray ends on its own. The service here is the real program in console mode with a
// settings folder of its own, standing for the service account.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// First: it brings the Windows headers in before the service manager's names.
#include "tests/plugin/plugin_fixture.h"

#include "client/service_manager.h"
#include "core/assets/path_text.h"
#include "core/controller/session_recovery.h"
#include "core/journal/session_journal.h"
#include "core/os/folders.h"
#include "core/process/child_process.h"
#include "ipc/pipe_transport.h"
#include "tests/proxy/http_server.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/service_process.h"
#include "tests/standins/standin_os.h"

namespace corvane::testing {
namespace {

using flutter::EncodableValue;
using Kind = MethodReply::Kind;

// The port the user's system proxy names, when it is on and names localhost.
int UserProxyPort() {
  SystemProxySettings s;
  if (!ReadSystemProxy(s) || (s.flags & kProxyFlagsProxy) == 0) return 0;
  const std::string prefix = "socks=localhost:";
  if (s.server.rfind(prefix, 0) != 0) return 0;
  return std::atoi(s.server.c_str() + prefix.size());
}

bool PluginSetTheProxy() {
  for (const std::string& line : TunnelLogLines())
    if (line.find("System proxy set to localhost:") != std::string::npos) return true;
  return false;
}

struct EndCase {
  const char* name;
  bool listen;     // a status listener is attached (ticks take samples) or not
  bool killXray;   // the session ends on its own before the stop
};

class PluginServiceProxy : public ::testing::TestWithParam<EndCase> {};

TEST_P(PluginServiceProxy, UserProxyFollowsTheServiceSession) {
  if (RunningUnderWine())
    GTEST_SKIP() << "under Wine the console-mode service and the test run as one account with one settings store; "
                    "the service path under the service manager is PluginServiceUnderScm";
  const EndCase c = GetParam();
  ProxyWorld world;
  TestHttpServer http;
  ScopedEnv pipeDir("CORVANE_PIPE_DIR", (world.root() / "pipe").string());
  ScopedEnv programData("CORVANE_PROGRAMDATA", (world.root() / "programdata").string());
  ScopedEnv localAppData("CORVANE_LOCALAPPDATA", (world.root() / "localappdata").string());
  std::filesystem::create_directories(world.root() / "programdata");
  std::filesystem::create_directories(world.root() / "localappdata");
  const UserProxySetting users = SetCompanyProxy();

  std::unique_ptr<ServiceProcess> service;
  {
    // The service's own account has its own settings.
    ScopedEnv account("CORVANE_APPDATA", (world.root() / "service-account").string());
    service = std::make_unique<ServiceProcess>(BuiltProgram("CORVANE_SERVICE_EXE"), world.root() / "service.out",
                                               world.bin());
  }
  ASSERT_TRUE(service->started());
  ASSERT_TRUE(Eventually([] { return ipc::OpenPipeClient(ipc::kPipeName, 10).connection != nullptr; }, 10000));

  RunningServiceManager manager(service->pid());
  PluginHarness plugin(std::make_shared<VpnController>(nullptr, nullptr, [] { return false; }));
  ipc::SetServiceManagerForTest(&manager);
  if (c.listen) {
    ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);
  }

  // The configured port is taken, so the session moves Xray to another one: the user's proxy
  // must name the port Xray really listens on.
  standin::NetInit();
  const int configured = FreeLoopbackPort();
  const standin::Socket taken = standin::ListenTcp("127.0.0.1", configured);
  // A statistics API of its own, so no other test's session holds the default one.
  const std::string api = "  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" +
                          std::to_string(FreeLoopbackPort()) + "\", \"services\": [\"StatsService\"]},\n  \"stats\": {},\n";
  const MethodReply started = plugin.Call("startVless", StartArgs(UserConfig(configured, api), EncodableValue(true)));
  ASSERT_EQ(started.kind, Kind::kSuccess) << started.error_message;
  // The plugin's own setting (where both processes share one store, the service's console
  // mode sets it as well).
  ASSERT_TRUE(Eventually([] { return PluginSetTheProxy(); }, 8000));
  ASSERT_NE(UserProxyPort(), 0);
  const int port = UserProxyPort();
  EXPECT_NE(port, configured);
  EXPECT_TRUE(ProxyPointsAt(port));
  std::size_t sent = 0;
  EXPECT_FALSE(FetchThroughSocks(port, http.port(), "/through-the-user-proxy", sent).empty());

  if (c.killXray) {
    world.KillAll();
    // The user's company proxy and its script come back, not a bare "direct".
    EXPECT_TRUE(Eventually([&] { return ReadUserProxySetting() == users; }, 8000)) << ReadUserProxySetting();
  }

  const MethodReply stopped = plugin.Call("stopVless");
  ASSERT_EQ(stopped.kind, Kind::kSuccess);
  EXPECT_EQ(ReadUserProxySetting(), users);
  EXPECT_TRUE(Eventually([&] { return world.RunningStandins() == 0; }));
  if (c.listen) {
    EXPECT_EQ(plugin.States().back(), "DISCONNECTED");
  }
  EXPECT_TRUE(plugin.host().Misuses().empty());
  standin::CloseSocket(taken);
}

INSTANTIATE_TEST_SUITE_P(Ends, PluginServiceProxy,
                         ::testing::Values(EndCase{"StopWithListener", true, false},
                                           EndCase{"XrayKilledWithoutListener", false, true}),
                         [](const ::testing::TestParamInfo<EndCase>& param) { return param.param.name; });

// The host application of KilledHost: connects in proxy mode through the service whose pid
// CORVANE_KILLED_HOST_SERVICE names, says so in the file CORVANE_KILLED_HOST_READY, and waits to
// be killed.
TEST(PluginServiceProxyHost, ConnectsAndWaitsToBeKilled) {
  const auto pid = os::GetEnv("CORVANE_KILLED_HOST_SERVICE");
  const auto ready = os::GetEnv("CORVANE_KILLED_HOST_READY");
  if (!pid || !ready) GTEST_SKIP() << "runs only as the killed host program of PluginServiceProxy.KilledHost";
  RunningServiceManager manager(std::stoul(*pid));
  PluginHarness plugin(std::make_shared<VpnController>(nullptr, nullptr, [] { return false; }));
  ipc::SetServiceManagerForTest(&manager);
  const std::string config = ReadFileBytes(*ready + ".json");
  ASSERT_EQ(plugin.Call("startVless", StartArgs(config, EncodableValue(true))).kind, Kind::kSuccess);
  ASSERT_TRUE(Eventually([] { return UserProxyPort() != 0; }, 15000));
  WriteFileBytes(*ready, std::to_string(UserProxyPort()));
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A host application killed while the user's proxy points at the service's session leaves a
// journal; the next host's first controller puts the user's own setting back from it.
TEST(PluginServiceProxy, KilledHostIsUndoneByTheNext) {
  if (RunningUnderWine())
    GTEST_SKIP() << "under Wine the console-mode service and the test run as one account with one settings store";
  ProxyWorld world;
  ScopedEnv pipeDir("CORVANE_PIPE_DIR", (world.root() / "pipe").string());
  ScopedEnv programData("CORVANE_PROGRAMDATA", (world.root() / "programdata").string());
  ScopedEnv localAppData("CORVANE_LOCALAPPDATA", (world.root() / "localappdata").string());
  std::filesystem::create_directories(world.root() / "programdata");
  std::filesystem::create_directories(world.root() / "localappdata");
  const UserProxySetting users = SetCompanyProxy();

  std::unique_ptr<ServiceProcess> service;
  {
    ScopedEnv account("CORVANE_APPDATA", (world.root() / "service-account").string());
    service = std::make_unique<ServiceProcess>(BuiltProgram("CORVANE_SERVICE_EXE"), world.root() / "service.out",
                                               world.bin());
  }
  ASSERT_TRUE(service->started());
  ASSERT_TRUE(Eventually([] { return ipc::OpenPipeClient(ipc::kPipeName, 10).connection != nullptr; }, 10000));

  const std::string api = "  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:" +
                          std::to_string(FreeLoopbackPort()) + "\", \"services\": [\"StatsService\"]},\n  \"stats\": {},\n";
  const std::filesystem::path ready = world.root() / "host-ready";
  WriteFileBytes(ready.string() + ".json", UserConfig(FreeLoopbackPort(), api));
  ScopedEnv servicePid("CORVANE_KILLED_HOST_SERVICE", std::to_string(service->pid()));
  ScopedEnv readyFile("CORVANE_KILLED_HOST_READY", ready.string());
  LaunchSpec launch;
  launch.commandLine = "\"" + Utf8Path(os::ExecutablePath().value_or(std::filesystem::path())) +
                       "\" --gtest_filter=PluginServiceProxyHost.ConnectsAndWaitsToBeKilled";
  ChildProcess host;
  unsigned long error = 0;
  ASSERT_TRUE(LaunchChild(launch, host, error)) << error;
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }, 30000));
  const int port = std::stoi(ReadFileBytes(ready));
  ASSERT_TRUE(ProxyPointsAt(port));
  host.TerminateAndWait(9, 10000);

  // Nobody put it back: the user would be left with a proxy the host set.
  EXPECT_TRUE(ProxyPointsAt(port));
  // The host's journal, in this test's program-data folder (this process's own journal may
  // have been placed by an earlier test).
  const std::filesystem::path left = journal::JournalPath(journal::ProcessJournalName());
  const journal::RecoveryReport report = journal::RecoverLeftoverSession(left, journal::SystemRecoveryEnv());
  EXPECT_TRUE(report.found);
  EXPECT_FALSE(report.setAside);
  EXPECT_EQ(ReadUserProxySetting(), users);
  EXPECT_FALSE(std::filesystem::exists(left));
}

}  // namespace
}  // namespace corvane::testing
