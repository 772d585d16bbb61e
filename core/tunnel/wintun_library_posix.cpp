/*
 * POSIX build of the Wintun loader: dlopen, dlsym and dlclose stand in for the Windows calls, and
 * errno serves as the error code.
 */
#include <dlfcn.h>
#include <errno.h>

#include "core/tunnel/wintun_library.h"

namespace corvane::tunnel {

WintunModule LoadWintunModule(const std::filesystem::path& path, unsigned long* error) {
  // errno is cleared so that a leftover value from an earlier call is never reported for this
  // load.
  errno = 0;
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlopen leaves errno unset for a file that is no library.
  if (module == nullptr) *error = errno != 0 ? static_cast<unsigned long>(errno) : ENOEXEC;
  return module;
}

WintunEntry WintunModuleEntry(WintunModule module, const char* name) {
  return reinterpret_cast<WintunEntry>(::dlsym(module, name));
}

void FreeWintunModule(WintunModule module) { ::dlclose(module); }

// The path's native narrow string, used only for the log line.
std::string WintunPathText(const std::filesystem::path& path) { return path.string(); }

}  // namespace corvane::tunnel
