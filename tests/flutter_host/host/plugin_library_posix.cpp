/*
 * Loads a plugin library with dlopen and looks up entry points with dlsym. The returned object
 * owns the handle and closes it when destroyed, so pointers from Find stay usable only while that
 * object lives.
 */
#include <dlfcn.h>

#include "tests/flutter_host/host/plugin_library.h"

namespace corvane::testing {
namespace {

class PosixPluginLibrary : public PluginLibrary {
 public:
  explicit PosixPluginLibrary(void* library) : library_(library) {}
  ~PosixPluginLibrary() override { dlclose(library_); }
  // Copying is deleted because each copy would dlclose the same handle.
  PosixPluginLibrary(const PosixPluginLibrary&) = delete;
  PosixPluginLibrary& operator=(const PosixPluginLibrary&) = delete;

  PluginRegisterFunction Find(const std::string& entry_point) const override {
    return reinterpret_cast<PluginRegisterFunction>(dlsym(library_, entry_point.c_str()));
  }

 private:
  void* library_;
};

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Load(const std::string& path, std::string& error) {
  // RTLD_NOW makes unresolved symbols fail the load here instead of at a later call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = "dlopen(" + path + ") failed: " + (reason ? reason : "unknown error");
    return nullptr;
  }
  return std::make_unique<PosixPluginLibrary>(library);
}

}  // namespace corvane::testing
