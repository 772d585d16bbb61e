// The stand-in target has no elevation prompt: root counts as elevated, and an elevated
// relaunch is refused unless a test scripts it.
#include <unistd.h>

#include "core/os/folders.h"
#include "plugin/elevation.h"

namespace corvane::plugin::detail {

bool TokenIsElevated() { return geteuid() == 0; }

std::filesystem::path HostExecutable() { return os::ExecutablePath().value_or(std::filesystem::path()); }

bool LaunchElevated(const std::filesystem::path&, const std::wstring&) { return false; }

void PostQuit() {}

}  // namespace corvane::plugin::detail
