/*
 * Loads a plugin library with LoadLibraryW and looks up entry points with GetProcAddress. The
 * library handle is held in a UniqueLibrary that is moved into the returned object, so it lives as
 * long as that object.
 */
#include <windows.h>

#include "core/os/error.h"
#include "core/os/handle_win.h"
#include "core/os/text_win.h"
#include "tests/flutter_host/host/plugin_library.h"

namespace corvane::testing {
namespace {

class WinPluginLibrary : public PluginLibrary {
 public:
  explicit WinPluginLibrary(os::UniqueLibrary library) : library_(std::move(library)) {}

  PluginRegisterFunction Find(const std::string& entry_point) const override {
    FARPROC found = GetProcAddress(library_.get(), entry_point.c_str());
    // FARPROC is cast through void* before it becomes the registration pointer type, and a failed
    // lookup stays null.
    return reinterpret_cast<PluginRegisterFunction>(reinterpret_cast<void*>(found));
  }

 private:
  os::UniqueLibrary library_;
};

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string& error) {
  // The UTF-8 path is widened for the wide-character API before loading.
  os::UniqueLibrary library(LoadLibraryW(os::Utf8ToWide(path).c_str()));
  if (!library) {
    error = os::Describe(os::CaptureError("LoadLibraryW(" + path + ")"));
    return nullptr;
  }
  return std::make_unique<WinPluginLibrary>(std::move(library));
}

}  // namespace corvane::testing
