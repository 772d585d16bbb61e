/*
 * Registers or removes the tunnel service with the Windows service control manager.
 * RunInstallCommand sends kInstall to Install and every other value to Uninstall. Install first
 * checks that the folders holding this executable can be changed only by administrators. It then
 * rewrites an existing service record, or creates one that runs as LocalSystem, and applies the
 * extended settings; a refusal of those settings only prints a warning. Uninstall stops a running
 * service and waits for it to report stopped, deletes the record, and polls until the manager no
 * longer knows the name. Every error prints to stderr and returns 1; success returns 0.
 */
#include <windows.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "core/os/error.h"
#include "core/os/folders.h"
#include "core/os/handle_win.h"
#include "core/os/secure_files.h"
#include "core/os/text_win.h"
#include "service/service_install.h"

namespace corvane::service {
namespace {

// Install and Uninstall both look the service up by this name, so a record made under any other
// name is neither updated nor removed.
constexpr wchar_t kServiceName[] = L"CorvaneTunnel";
constexpr wchar_t kDisplayName[] = L"Corvane Tunnel";
constexpr wchar_t kDescription[] =
    L"Runs the Corvane VPN client's tunnel and proxy sessions for the Corvane app (control pipe "
    L"\\\\.\\pipe\\CorvaneTunnel).";
// After a crash the service comes back twice, five seconds later each time; the count starts
// again after a day without failures.
constexpr DWORD kRestartDelayMs = 5000;
// 86400 seconds: after a day with no failure, the failure count starts over, so the first restart
// action applies again.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
// A stop ends the running session first (network commands): a generous bound.
constexpr ULONGLONG kStopWaitMs = 120000;
// Bounds the polling after DeleteService. With 100 ms sleeps, 30000 ms allows about 300 lookups of
// the name.
constexpr ULONGLONG kDeleteWaitMs = 30000;

// Every error path returns through here, so any failure makes the command's exit code 1.
int Fail(const std::string& message) {
  std::cerr << "corvane_tunnel_service: " << message << std::endl;
  return 1;
}

// Chosen only when an open or create call reports ERROR_ACCESS_DENIED, which points to a prompt
// that is not elevated.
int NeedsAdministrator(const char* what) {
  return Fail(std::string(what) +
              " needs administrator rights: run it from an elevated command prompt (Run as administrator)");
}

// A warning leaves the result of Install unchanged: the install is still reported as done and
// returns 0.
void Warn(const char* what, const os::OsError& error) {
  std::cerr << "corvane_tunnel_service: warning: " << what << " not recorded: " << os::Describe(error) << std::endl;
}

// The settings beyond the basic record (restart actions need a handle with start rights). Each is reported when the manager refuses it; the
// service runs without them.
void ApplyExtendedConfig(SC_HANDLE service) {
  // The structure's field is a pointer to non-const text, so the constant needs a cast.
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description))
    Warn("the description", os::CaptureError("ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION)"));

  // The unrestricted SID type gives the service a SID of its own, which access lists can name.
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid))
    Warn("the service SID type", os::CaptureError("ChangeServiceConfig2W(SERVICE_CONFIG_SERVICE_SID_INFO)"));

  // The first and second failures restart the service after 5000 ms. A third failure within the
  // reset period takes the last action, none, and the service stays down.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  // Counted from the array, so this stays 3 if an action is added or removed above.
  failure.cActions = static_cast<DWORD>(sizeof actions / sizeof actions[0]);
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    Warn("the failure actions", os::CaptureError("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)"));
}

// Returns 0 when the query fails. 0 is not SERVICE_STOPPED, so Uninstall treats a failed query as
// still running and keeps waiting until its deadline.
DWORD StateOf(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

int Install() {
  // The create right is asked for even when the record already exists, so a prompt that is not
  // elevated is refused here with access denied.
  os::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    const os::OsError error = os::CaptureError("OpenSCManagerW");
    if (error.code == ERROR_ACCESS_DENIED) return NeedsAdministrator("install");
    return Fail("install: cannot open the service control manager: " + os::Describe(error));
  }
  const auto program = os::ExecutablePath();
  if (!program) return Fail("install: cannot read this program's path");

  // The service runs this file as SYSTEM: whoever may change it or its folder would run as SYSTEM.
  std::filesystem::path failing;
  os::OsError folderError;
  // On refusal, failing names the folder that others could change and folderError gives the
  // reason; both go into the message.
  if (!os::IsAdminOnlyFolderChain(program->parent_path(), &failing, &folderError))
    return Fail("install: refusing to install from \"" + os::WideToUtf8(program->parent_path().wstring()) +
                "\": \"" + os::WideToUtf8(failing.wstring()) +
                "\" can be changed by accounts that are not administrators (" + os::Describe(folderError) +
                "). Copy the application to a folder only administrators may change, such as "
                "C:\\Program Files\\Corvane, and install from there.");

  // The path is quoted so that a path with spaces, such as one under C:\Program Files, is not cut
  // at the first space when the service starts.
  const std::wstring binaryPath = L"\"" + program->wstring() + L"\"";
  const std::string shownPath = os::WideToUtf8(binaryPath);
  // Decides only the word in the final message: updated or installed.
  bool updated = false;
  // These are the same rights that CreateServiceW asks for, so either path gives
  // ApplyExtendedConfig a handle with the start right that restart actions need.
  os::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START));
  // The three null arguments keep the record's load order group, tag and dependencies. The other
  // fields are set to the same values a new record gets.
  if (service) {
    // Installed before (perhaps from another folder): the record is brought up to date.
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                binaryPath.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"", kDisplayName))
      return Fail("install: cannot update the service: " + os::Describe(os::CaptureError("ChangeServiceConfigW")));
    updated = true;
  } else {
    const os::OsError openError = os::CaptureError("OpenServiceW");
    if (openError.code == ERROR_ACCESS_DENIED) return NeedsAdministrator("install");
    // Only a missing service leads to creation; any other error ends the install.
    if (openError.code != ERROR_SERVICE_DOES_NOT_EXIST)
      return Fail("install: cannot open the service: " + os::Describe(openError));
    // No account name: LocalSystem.
    service.reset(::CreateServiceW(manager.get(), kServiceName, kDisplayName,
                                   SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      const os::OsError error = os::CaptureError("CreateServiceW");
      if (error.code == ERROR_ACCESS_DENIED) return NeedsAdministrator("install");
      // A name whose earlier deletion is still waiting for other handles to close cannot be
      // created again until those handles go.
      if (error.code == ERROR_SERVICE_MARKED_FOR_DELETE)
        return Fail("install: the service is still being removed; close the Services window and programs that "
                    "hold it, then try again");
      return Fail("install: cannot create the service: " + os::Describe(error));
    }
  }
  // Runs for new and updated records alike, so a reinstall sets the description, SID type and
  // failure actions again.
  ApplyExtendedConfig(service.get());
  std::cout << "CorvaneTunnel " << (updated ? "updated" : "installed") << ": " << shownPath << std::endl;
  return 0;
}

int Uninstall() {
  // Only the connect right is asked for here, so the access check falls on OpenServiceW with
  // DELETE and SERVICE_STOP.
  os::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Fail("uninstall: cannot open the service control manager: " +
                            os::Describe(os::CaptureError("OpenSCManagerW")));
  os::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const os::OsError error = os::CaptureError("OpenServiceW");
    if (error.code == ERROR_ACCESS_DENIED) return NeedsAdministrator("uninstall");
    if (error.code == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::cout << "CorvaneTunnel is not installed" << std::endl;
      return 0;
    }
    return Fail("uninstall: cannot open the service: " + os::Describe(error));
  }
  // Stopping the service ends its session (children, routes, DNS, system proxy) before it
  // reports stopped; a service deleted while it runs would linger, marked for deletion.
  if (StateOf(service.get()) != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      const os::OsError error = os::CaptureError("ControlService");
      // NOT_ACTIVE means the service stopped after it was queried. CANNOT_ACCEPT_CTRL means it is
      // between states. Both cases fall through to the wait.
      if (error.code != ERROR_SERVICE_NOT_ACTIVE && error.code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        return Fail("uninstall: cannot stop the service: " + os::Describe(error));
    }
    // A tick-count deadline: 120000 ms of 100 ms sleeps, checking the state after each sleep.
    const ULONGLONG giveUpAt = ::GetTickCount64() + kStopWaitMs;
    while (StateOf(service.get()) != SERVICE_STOPPED && ::GetTickCount64() < giveUpAt) ::Sleep(100);
    // Checked again because the loop also ends on timeout. Deleting a record that has not stopped
    // is refused.
    if (StateOf(service.get()) != SERVICE_STOPPED)
      return Fail("uninstall: the service did not stop within " + std::to_string(kStopWaitMs / 1000) +
                  " s; it was not removed");
  }
  if (!::DeleteService(service.get())) {
    const os::OsError error = os::CaptureError("DeleteService");
    // A record already marked for deletion counts as removed, and the wait below still follows.
    if (error.code != ERROR_SERVICE_MARKED_FOR_DELETE) return Fail("uninstall: cannot remove the service: " + os::Describe(error));
  }
  // The record lasts until every handle to it is closed. Polling while this handle is still open
  // would run until the deadline.
  service.reset();
  // Gone once the manager no longer knows the name (other open handles may hold it a while).
  const ULONGLONG giveUpAt = ::GetTickCount64() + kDeleteWaitMs;
  for (;;) {
    os::UniqueServiceHandle still(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    // Any successful open, or any error other than "does not exist", means the name is still
    // known, so polling goes on.
    if (!still && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) break;
    if (::GetTickCount64() >= giveUpAt)
      return Fail("uninstall: the service is marked for removal but still held open by another program; it goes "
                  "when that program closes it");
    // The probe handle is closed before the sleep so that it does not hold the record itself.
    still.reset();
    ::Sleep(100);
  }
  std::cout << "CorvaneTunnel uninstalled" << std::endl;
  return 0;
}

}  // namespace

int RunInstallCommand(InstallCommand command) {
  return command == InstallCommand::kInstall ? Install() : Uninstall();
}

}  // namespace corvane::service
