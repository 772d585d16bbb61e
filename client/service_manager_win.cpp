/*
 * Maps the client's service-manager interfaces onto the Windows service control manager. Connect
 * opens the manager with connect rights only. OpenService turns the ServiceRights bits into
 * service access rights for the named service. Each object owns its handle, so the handle closes
 * when the object is destroyed. Query, Start and SendStop act on that opened service handle.
 */
#include <windows.h>

#include "client/service_manager.h"
#include "core/os/handle_win.h"

namespace corvane::ipc::detail {
namespace {

using UniqueScHandle = os::UniqueServiceHandle;

class ScmService final : public ServiceHandle {
 public:
  explicit ScmService(UniqueScHandle handle) : handle_(std::move(handle)) {}

  bool Query(ServiceStatusInfo& status) override {
    SERVICE_STATUS_PROCESS info{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof info,
                                &needed))
      return false;
    // The ServiceState values equal the system's state codes, so the four named states cast
    // directly; any other system state keeps its number without a named enumerator.
    status.state = static_cast<ServiceState>(info.dwCurrentState);
    status.processId = info.dwProcessId;
    return true;
  }

  bool Start(unsigned long& error) override {
    if (::StartServiceW(handle_.get(), 0, nullptr)) return true;
    error = ::GetLastError();
    return false;
  }

  // This only asks for a stop and does not report the outcome; callers such as RestartService
  // learn it by querying the state afterwards.
  void SendStop() override {
    SERVICE_STATUS status{};
    ::ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status);
  }

 private:
  UniqueScHandle handle_;
};

class ScmConnection final : public ServiceManagerConnection {
 public:
  explicit ScmConnection(UniqueScHandle manager) : manager_(std::move(manager)) {}

  std::unique_ptr<ServiceHandle> OpenService(unsigned rights) override {
    // Only the rights asked for are requested, so a caller allowed just to query the service can
    // still open it for a status check.
    DWORD access = 0;
    if (rights & kQueryStatus) access |= SERVICE_QUERY_STATUS;
    if (rights & kStartService) access |= SERVICE_START;
    if (rights & kStopService) access |= SERVICE_STOP;
    UniqueScHandle service(::OpenServiceW(manager_.get(), kServiceName, access));
    if (!service) return nullptr;
    return std::make_unique<ScmService>(std::move(service));
  }

 private:
  UniqueScHandle manager_;
};

class MachineManager final : public ServiceManager {
 public:
  std::unique_ptr<ServiceManagerConnection> Connect() override {
    UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return nullptr;
    return std::make_unique<ScmConnection>(std::move(manager));
  }
};

}  // namespace

ServiceManager& MachineServiceManager() {
  static MachineManager manager;
  return manager;
}

}  // namespace corvane::ipc::detail
