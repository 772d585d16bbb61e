/*
 * Holds the service-process flag in one atomic, readable from any thread.
 */
#include <atomic>

#include "core/os/folders.h"

namespace corvane::os {
namespace {
std::atomic<bool> serviceProcess{false};
}  // namespace

void SetServiceProcess(bool service) { serviceProcess.store(service); }
bool IsServiceProcess() { return serviceProcess.load(); }

}  // namespace corvane::os
