/*
 * Windows build of the Wintun loader. It loads the library by its full wide path and looks up
 * entries with GetProcAddress.
 */
#include <windows.h>

#include "core/os/text_win.h"
#include "core/tunnel/wintun_library.h"

namespace corvane::tunnel {

WintunModule LoadWintunModule(const std::filesystem::path& path, unsigned long* error) {
  HMODULE module = ::LoadLibraryW(path.c_str());
  // GetLastError is read at once, before any other call can overwrite it.
  if (module == nullptr) *error = ::GetLastError();
  return static_cast<WintunModule>(module);
}

WintunEntry WintunModuleEntry(WintunModule module, const char* name) {
  return reinterpret_cast<WintunEntry>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeWintunModule(WintunModule module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

std::string WintunPathText(const std::filesystem::path& path) { return os::WideToAnsi(path.wstring()); }

}  // namespace corvane::tunnel
