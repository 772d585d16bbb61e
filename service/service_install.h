#pragma once
// `corvane_tunnel_service install` and `uninstall`: registers this program as the service
// "CorvaneTunnel" with the service control manager, or removes it again. They live in the
// service program because the program registers its own path, and it is what an application
// bundles (the command-line client is not).
#include <optional>

namespace corvane::service {

enum class InstallCommand { kInstall, kUninstall };

// The command when the program's only argument is exactly "install" or "uninstall".
std::optional<InstallCommand> InstallCommandOf(int argc, char** argv);

// Runs it and tells the user what was done or why not: 0 done, 1 not done.
int RunInstallCommand(InstallCommand command);

}  // namespace corvane::service
