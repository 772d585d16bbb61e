#pragma once
// The "CorvaneTunnel" service installed in the service control manager (Wine's) from a copy
// of the built service program, with the stand-ins in its "xray" folder.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <type_traits>

#include "core/os/handle_win.h"
#include "core/proxy/system_proxy.h"
#include "tests/service/service_process.h"
#include "tests/standins/standin_world.h"

namespace corvane::testing {

// Processes whose image is `name` and whose executable lies below `folder`.
inline int ProcessesBelow(const std::filesystem::path& folder, const wchar_t* name) {
  os::UniqueFile snapshot(  // INVALID_HANDLE_VALUE on failure
      ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, name) != 0) continue;
    os::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    if (process && ::QueryFullProcessImageNameW(process.get(), 0, path, &size) &&
        _wcsnicmp(path, folder.wstring().c_str(), folder.wstring().size()) == 0)
      ++count;
  }
  return count;
}

struct ScCloser {
  void operator()(SC_HANDLE h) const {
    if (h) ::CloseServiceHandle(h);
  }
};
using Sc = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

inline DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

class InstalledService {
 public:
  InstalledService() = default;
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;
  ~InstalledService() { Remove(); }

  // Installs (replacing an earlier installation) with `folder` as the program's folder.
  void Install(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "xray");
    fs::copy_file(BuiltProgram("CORVANE_SERVICE_EXE"), folder / "corvane_tunnel_service.exe");
    for (const auto& entry : fs::directory_iterator(StandinBuildDir()))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / "xray" / entry.path().filename());
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << ::GetLastError();
    if (Sc old{::OpenServiceW(manager_.get(), L"CorvaneTunnel", SERVICE_ALL_ACCESS)}) ::DeleteService(old.get());
    const std::wstring binPath = L"\"" + (folder / "corvane_tunnel_service.exe").wstring() + L"\"";
    service_.reset(::CreateServiceW(manager_.get(), L"CorvaneTunnel", L"CorvaneTunnel", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    binPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_) << ::GetLastError();
    if (!WarmUpOnce(folder))
      GTEST_SKIP() << "Wine's service manager started no service within 3 minutes of the prefix booting";
  }

  // Stops the service (waiting up to 60 s: it ends its session first) and removes it. A
  // service deleted while it still runs stays marked for deletion, and the next install fails.
  void Remove() {
    if (!service_) return;
    SERVICE_STATUS status{};
    ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 600 && StateOf(service_.get()) != SERVICE_STOPPED; ++i) ::Sleep(100);
    ::DeleteService(service_.get());
    service_.reset();
  }

  SC_HANDLE get() const { return service_.get(); }

 private:
  // Right after a Wine prefix has booted, its service manager is busy for a while with the
  // prefix's own services: starts meanwhile fail (database locked, or a timeout). Once per
  // test program, start and stop the service until the manager answers, so the tests meet
  // a settled machine and a stopped service, as after an installation.
  // False when the manager never ran the service.
  bool WarmUpOnce(const std::filesystem::path& folder) {
    static bool warmed = false;
    static bool settled = false;
    if (warmed) return settled;
    warmed = true;
    const ULONGLONG giveUpAt = ::GetTickCount64() + 180000;
    while (!::StartServiceW(service_.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING &&
           ::GetTickCount64() < giveUpAt)
      ::Sleep(1000);
    for (int i = 0; i < 300 && StateOf(service_.get()) == SERVICE_START_PENDING; ++i) ::Sleep(100);
    settled = StateOf(service_.get()) == SERVICE_RUNNING;
    SERVICE_STATUS status{};
    ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 300 && StateOf(service_.get()) != SERVICE_STOPPED; ++i) ::Sleep(100);
    // A start the manager gave up on may still have left its process running.
    EndProcessesBelow(folder);
    return settled;
  }

  static void EndProcessesBelow(const std::filesystem::path& folder) {
    const std::wstring prefix = folder.wstring();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID);
      if (!process) continue;
      wchar_t path[MAX_PATH * 2] = {};
      DWORD size = MAX_PATH * 2;
      if (::QueryFullProcessImageNameW(process, 0, path, &size) && _wcsnicmp(path, prefix.c_str(), prefix.size()) == 0) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
      }
      ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
  }

  Sc manager_;
  Sc service_;
};

// A fixture over `Base` whose tests install the service; after each test it is removed, and
// the system proxy a session may have left is cleared.
template <class Base>
class WithInstalledService : public Base {
 protected:
  void TearDown() override {
    installed_.Remove();
    ClearSystemProxy();
  }
  void Install(const std::filesystem::path& folder) { installed_.Install(folder); }

  InstalledService installed_;
};

}  // namespace corvane::testing
