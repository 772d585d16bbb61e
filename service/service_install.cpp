/*
 * Maps a lone argument of exactly "install" or "uninstall" to its command; any other argument
 * count or word gives none.
 */
#include "service/service_install.h"

#include <cstring>

namespace corvane::service {

std::optional<InstallCommand> InstallCommandOf(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  if (std::strcmp(argv[1], "install") == 0) return InstallCommand::kInstall;
  if (std::strcmp(argv[1], "uninstall") == 0) return InstallCommand::kUninstall;
  return std::nullopt;
}

}  // namespace corvane::service
