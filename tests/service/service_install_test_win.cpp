// corvane_tunnel_service install and uninstall as an administrator runs them, under the service
// control manager (Wine's): the record read back, a start through the client's service path,
// a second install that updates the path, uninstall with the service running, all twice; and
// folders that accounts other than administrators may change, refused.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/vpn_ipc_client.h"
#include "core/os/handle_win.h"
#include "tests/service/installed_service_win.h"
#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// What the manager recorded for "CorvaneTunnel"; `found` false when it is not installed.
struct Recorded {
  bool found = false;
  std::wstring binaryPath, account, description;
  DWORD type = 0, start = 0;
  bool haveFailureActions = false;
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> actions;
  bool haveSidType = false;
  DWORD sidType = 0;
  DWORD sidQueryError = 0;
};

Recorded ReadRecord() {
  Recorded r;
  os::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  os::UniqueServiceHandle service(
      manager ? ::OpenServiceW(manager.get(), L"CorvaneTunnel", SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) return r;
  r.found = true;
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + 1);
  if (::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), needed, &needed)) {
    const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    r.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    r.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    r.type = config->dwServiceType;
    r.start = config->dwStartType;
  }
  const auto query2 = [&](DWORD level, std::vector<unsigned char>& out) {
    DWORD size = 0;
    ::QueryServiceConfig2W(service.get(), level, nullptr, 0, &size);
    out.assign(size ? size : 64, 0);
    return ::QueryServiceConfig2W(service.get(), level, out.data(), static_cast<DWORD>(out.size()), &size) != FALSE;
  };
  std::vector<unsigned char> info;
  if (query2(SERVICE_CONFIG_DESCRIPTION, info)) {
    const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(info.data());
    r.description = d->lpDescription ? d->lpDescription : L"";
  }
  if (query2(SERVICE_CONFIG_FAILURE_ACTIONS, info)) {
    const auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(info.data());
    r.haveFailureActions = true;
    r.resetPeriod = f->dwResetPeriod;
    for (DWORD i = 0; i < f->cActions; ++i) r.actions.push_back(f->lpsaActions[i]);
  }
  if (query2(SERVICE_CONFIG_SERVICE_SID_INFO, info)) {
    r.haveSidType = true;
    r.sidType = reinterpret_cast<SERVICE_SID_INFO*>(info.data())->dwServiceSidType;
  } else {
    r.sidQueryError = ::GetLastError();
  }
  return r;
}

class ServiceInstall : public ServiceFixture {
 protected:
  void TearDown() override {
    std::string output;
    Run(BuiltProgram("CORVANE_SERVICE_EXE"), "uninstall", output);
  }

  // The program and its "xray" folder copied into `folder` (made with `sddl` when given).
  fs::path Place(const fs::path& folder, const wchar_t* sddl = nullptr) {
    if (sddl) {
      PSECURITY_DESCRIPTOR sd = nullptr;
      EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
      os::UniqueLocalMem owned(sd);
      SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
      EXPECT_TRUE(::CreateDirectoryW(folder.c_str(), &attributes)) << ::GetLastError();
    }
    fs::create_directories(folder / "xray");
    const fs::path program = folder / "corvane_tunnel_service.exe";
    fs::copy_file(BuiltProgram("CORVANE_SERVICE_EXE"), program, fs::copy_options::overwrite_existing);
    return program;
  }

  int Run(const fs::path& program, const char* command, std::string& output) {
    const fs::path file = folder_.path() / "install.out";
    const int code = RunProgram(program, command, 240000, file);
    output = ReadFileBytes(file);
    return code;
  }

  // The client's service path (as the plugin starts the service). Right after a prefix boots,
  // Wine's manager refuses starts for a while: retried for up to three minutes.
  static bool StartThroughTheClient(std::string& error) {
    const ULONGLONG giveUpAt = ::GetTickCount64() + 180000;
    while (!ipc::VpnIpcClient::EnsureServiceRunning(&error)) {
      if (::GetTickCount64() >= giveUpAt) return false;
      ::Sleep(1000);
    }
    return true;
  }
};

// True when the folder's list names Users (the file system keeps the lists it is given).
bool ListNamesUsers(const fs::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  os::UniqueLocalMem owned(sd);
  PSID users = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-545", &users)) return false;
  os::UniqueLocalMem ownedSid(users);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, users))
      return true;
  }
  return false;
}

std::wstring Quoted(const fs::path& program) { return L"\"" + program.wstring() + L"\""; }

TEST_F(ServiceInstall, InstallStartUpdateUninstallTwice) {
  const fs::path first = Place(folder_.path() / "first");
  const fs::path second = Place(folder_.path() / "second");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string output;
    ASSERT_EQ(Run(first, "install", output), 0) << output;
    EXPECT_NE(output.find("CorvaneTunnel installed: \"" + first.string() + "\""), std::string::npos) << output;

    const Recorded r = ReadRecord();
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.binaryPath, Quoted(first));
    EXPECT_EQ(r.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(r.start, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(r.account, L"LocalSystem");
    EXPECT_NE(r.description.find(L"Corvane VPN client"), std::wstring::npos);
    if (r.haveFailureActions) {
      ASSERT_EQ(r.actions.size(), 3u);
      EXPECT_EQ(r.actions[0].Type, SC_ACTION_RESTART);
      EXPECT_EQ(r.actions[1].Type, SC_ACTION_RESTART);
      EXPECT_EQ(r.actions[2].Type, SC_ACTION_NONE);
      EXPECT_EQ(r.resetPeriod, 86400u);
    }
    if (r.haveSidType) {
      EXPECT_EQ(r.sidType, static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
    }
    RecordProperty("failure_actions_read_back", r.haveFailureActions ? "yes" : "no");
    RecordProperty("sid_type_read_back", r.haveSidType ? "yes" : "no (error " + std::to_string(r.sidQueryError) + ")");

    std::string error;
    if (!StartThroughTheClient(error)) GTEST_SKIP() << "Wine's service manager started no service: " << error;
    EXPECT_TRUE(ipc::VpnIpcClient::Ping(&error)) << error;
    EXPECT_EQ(ProcessesBelow(first.parent_path(), L"corvane_tunnel_service.exe"), 1);

    // Installing again (from another folder, the service running) updates the record.
    ASSERT_EQ(Run(second, "install", output), 0) << output;
    EXPECT_NE(output.find("CorvaneTunnel updated: \"" + second.string() + "\""), std::string::npos) << output;
    EXPECT_EQ(ReadRecord().binaryPath, Quoted(second));

    // Uninstall stops the running service (its session with it) and waits until it is gone.
    ASSERT_EQ(Run(second, "uninstall", output), 0) << output;
    EXPECT_NE(output.find("CorvaneTunnel uninstalled"), std::string::npos) << output;
    EXPECT_FALSE(ReadRecord().found);
    EXPECT_FALSE(ipc::VpnIpcClient::IsServiceInstalled());
    EXPECT_EQ(ProcessesBelow(first.parent_path(), L"corvane_tunnel_service.exe"), 0);
    EXPECT_FALSE(ipc::VpnIpcClient::Ping());
  }
  std::string output;
  EXPECT_EQ(Run(first, "uninstall", output), 0) << output;
  EXPECT_NE(output.find("CorvaneTunnel is not installed"), std::string::npos) << output;
}

// A SYSTEM service run from a folder others may change would run whatever they put there.
TEST_F(ServiceInstall, FoldersOthersMayChangeAreRefused) {
  const struct {
    const char* name;
    const wchar_t* parentSddl;   // the folder holding the program's folder
    const wchar_t* programSddl;  // the program's folder
    bool parentNamed;            // the refusal names the parent
  } cases[] = {
      {"users may write the program folder", nullptr, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)",
       false},
      {"users may add a DLL beside the program", nullptr, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x2;;;BU)", false},
      {"users may rename the program folder", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x40;;;BU)",
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
  };
  int n = 0;
  int checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = folder_.path() / ("refused" + std::to_string(n++));
    if (c.parentSddl) {
      Place(parent, c.parentSddl);
    } else {
      fs::create_directories(parent);
    }
    const fs::path program = Place(parent / "app", c.programSddl);
    if (!ListNamesUsers(c.parentNamed ? parent : program.parent_path())) {
      // Wine keeps lists only where the file system stores extended attributes.
      RecordProperty(std::string("not_checked: ") + c.name, "this file system keeps no access list");
      continue;
    }
    ++checked;
    std::string output;
    EXPECT_EQ(Run(program, "install", output), 1) << output;
    EXPECT_NE(output.find("refusing to install from \"" + program.parent_path().string() + "\""), std::string::npos)
        << output;
    const fs::path named = c.parentNamed ? parent : program.parent_path();
    EXPECT_NE(output.find("\"" + named.string() + "\" can be changed by accounts that are not administrators"),
              std::string::npos)
        << output;
    EXPECT_FALSE(ReadRecord().found);
  }

  // Under Wine a Unix folder's mode is its list: the world-writable /tmp as a parent, with
  // sound folders below it, is named.
  const fs::path unixTmp = L"Z:\\tmp";
  if (fs::is_directory(unixTmp)) {
    ++checked;
    const fs::path parent = unixTmp / ("corvane-install-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(parent);
    const fs::path program = Place(parent / "app");
    std::string output;
    EXPECT_EQ(Run(program, "install", output), 1) << output;
    EXPECT_NE(output.find("\"" + unixTmp.string() + "\" can be changed by accounts that are not administrators"),
              std::string::npos)
        << output;
    EXPECT_FALSE(ReadRecord().found);
    std::error_code ec;
    fs::remove_all(parent, ec);
  }
  if (checked == 0) GTEST_SKIP() << "no folder here carries the list it was given";
}

}  // namespace
}  // namespace corvane::testing
