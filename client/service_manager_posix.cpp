#include "client/service_manager.h"

namespace corvane::ipc::detail {
namespace {

// No service manager on the stand-in target: the service is never installed.
class NoServices final : public ServiceManagerConnection {
 public:
  std::unique_ptr<ServiceHandle> OpenService(unsigned) override { return nullptr; }
};

class StandinManager final : public ServiceManager {
 public:
  std::unique_ptr<ServiceManagerConnection> Connect() override { return std::make_unique<NoServices>(); }
};

}  // namespace

ServiceManager& MachineServiceManager() {
  static StandinManager manager;
  return manager;
}

}  // namespace corvane::ipc::detail
