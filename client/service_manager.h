#pragma once
// The service control manager as the client needs it: connect, open the "CorvaneTunnel"
// service with some rights, query, start, stop. On Windows the real SCM; on the stand-in
// target nothing is installed unless a test installs its own manager.
#include <memory>

namespace corvane::ipc {

inline constexpr wchar_t kServiceName[] = L"CorvaneTunnel";

enum ServiceRights : unsigned {
  kQueryStatus = 1,
  kStartService = 2,
  kStopService = 4,
};

// SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING.
enum class ServiceState : unsigned long { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

struct ServiceStatusInfo {
  ServiceState state = ServiceState::kStopped;
  unsigned long processId = 0;  // the service's process while it runs
};

// An opened service; closed by its destructor.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual bool Query(ServiceStatusInfo& status) = 0;
  // False with the system error code on failure.
  virtual bool Start(unsigned long& error) = 0;
  virtual void SendStop() = 0;
};

// A connection to the manager; closed by its destructor.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  // nullptr when the service does not exist or cannot be opened with `rights`.
  virtual std::unique_ptr<ServiceHandle> OpenService(unsigned rights) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // nullptr when the manager cannot be reached.
  virtual std::unique_ptr<ServiceManagerConnection> Connect() = 0;
};

// The manager in use: the machine's, or the one a test installed.
ServiceManager& CurrentServiceManager();
// Installs `manager` for this process (nullptr: the machine's again). Not for the product.
void SetServiceManagerForTest(ServiceManager* manager);

namespace detail {
ServiceManager& MachineServiceManager();
}

}  // namespace corvane::ipc
