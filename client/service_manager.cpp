/*
 * Chooses the service manager the client talks to: a process-wide atomic pointer, null by default,
 * selects a test's manager when it is set and the machine's otherwise.
 */
#include "client/service_manager.h"

#include <atomic>

namespace corvane::ipc {
namespace {
std::atomic<ServiceManager*>& Override() {
  static std::atomic<ServiceManager*> manager{nullptr};
  return manager;
}
}  // namespace

ServiceManager& CurrentServiceManager() {
  ServiceManager* manager = Override().load();
  return manager ? *manager : detail::MachineServiceManager();
}

void SetServiceManagerForTest(ServiceManager* manager) { Override().store(manager); }

}  // namespace corvane::ipc
