// The real service under the service control manager (Wine's): install, start through the
// request client, a proxy session on the stand-ins, controls it ignores, and stop.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "client/vpn_ipc_client.h"
#include "core/proxy/system_proxy.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/installed_service_win.h"
#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

using ServiceUnderScm = WithInstalledService<ServiceFixture>;

TEST_F(ServiceUnderScm, StartSessionIgnoredControlsAndStop) {
  const fs::path folder = folder_.path() / "installed";
  Install(folder);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(installed_.get());
  EXPECT_TRUE(ipc::VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(ipc::VpnIpcClient::IsServiceRunning());

  std::string error;
  ASSERT_TRUE(ipc::VpnIpcClient::EnsureServiceRunning(&error)) << error;
  EXPECT_EQ(StateOf(installed_.get()), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(Eventually([] { return ipc::VpnIpcClient::Ping(); }, 10000));

  // Pause and interrogate change nothing.
  SERVICE_STATUS status{};
  EXPECT_FALSE(::ControlService(installed_.get(), SERVICE_CONTROL_PAUSE, &status));
  ::ControlService(installed_.get(), SERVICE_CONTROL_INTERROGATE, &status);
  ::Sleep(300);
  EXPECT_EQ(StateOf(installed_.get()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(ipc::VpnIpcClient::Ping(&error)) << error;

  // A proxy session through the installed service (the pipe's server is the service's process).
  const int port = FreeLoopbackPort();
  ASSERT_TRUE(ipc::VpnIpcClient::StartWithEnsure(UserConfig(port), true, &error)) << error;
  ipc::StatusPayload payload;
  EXPECT_TRUE(Eventually([&] { return ipc::VpnIpcClient::QueryStatus(&payload) && payload.running; }));
  EXPECT_TRUE(Eventually([&] { return ProcessesBelow(folder, L"xray.exe") == 1; }));

  // Clients that hold connections (twenty silent ones, one that asked and never reads its
  // answer) keep neither a real client out nor, below, the service from stopping.
  auto mute = ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs);
  ASSERT_TRUE(mute.connection);
  const std::string statusRequest = ipc::EncodeRequest(4, "");
  ASSERT_TRUE(ipc::WriteAll(*mute.connection, statusRequest.data(), statusRequest.size()));
  std::vector<ipc::ClientOpenResult> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(ipc::OpenPipeClient(ipc::kPipeName, ipc::kClientWaitMs));
    ASSERT_TRUE(silent.back().connection) << i;
  }
  const ULONGLONG asked = ::GetTickCount64();
  EXPECT_TRUE(ipc::VpnIpcClient::Ping(&error)) << error;
  EXPECT_LT(::GetTickCount64() - asked, 1000u);

  // Stop: the request is answered at once (the manager's wait for the handler is short), and
  // the session has ended by the time the service reads stopped. While it ends the session
  // it reads stop pending with a wait hint, not a frozen zero.
  ASSERT_TRUE(::ControlService(installed_.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOPPED || status.dwWaitHint > 0) << status.dwWaitHint;
  DWORD state = 0;
  for (int i = 0; i < 6000 && (state = StateOf(installed_.get())) != SERVICE_STOPPED; ++i) ::Sleep(10);
  ASSERT_EQ(state, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(ProcessesBelow(folder, L"xray.exe"), 0);
  EXPECT_FALSE(ipc::VpnIpcClient::IsServiceRunning());

  // A second start works as well.
  ASSERT_TRUE(ipc::VpnIpcClient::EnsureServiceRunning(&error)) << error;
  EXPECT_TRUE(Eventually([] { return ipc::VpnIpcClient::Ping(); }, 10000));
}

TEST_F(ServiceUnderScm, StartedOutsideTheManagerExitsWithTheDispatcherError) {
  EXPECT_EQ(RunProgram(BuiltProgram("CORVANE_SERVICE_EXE"), "", 60000), 1063);
  EXPECT_EQ(RunProgram(BuiltProgram("CORVANE_SERVICE_EXE"), "--Console", 60000), 1063);
}

}  // namespace
}  // namespace corvane::testing
