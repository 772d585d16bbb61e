#ifndef CORVANE_TESTS_FLUTTER_HOST_PLUGIN_LIBRARY_H_
#define CORVANE_TESTS_FLUTTER_HOST_PLUGIN_LIBRARY_H_

#include <flutter_plugin_registrar.h>

#include <memory>
#include <string>

namespace corvane::testing {

using PluginRegisterFunction = void (*)(FlutterDesktopPluginRegistrarRef);

// A plugin library loaded at run time, as a Flutter application's plugin registrant does by
// linking; unloaded with the object.
class PluginLibrary {
 public:
  virtual ~PluginLibrary() = default;

  // Null with a description in error when the library cannot be loaded.
  static std::unique_ptr<PluginLibrary> Load(const std::string& path, std::string& error);

  // The exported entry point of that name, or null.
  virtual PluginRegisterFunction Find(const std::string& entry_point) const = 0;
};

}  // namespace corvane::testing

#endif  // CORVANE_TESTS_FLUTTER_HOST_PLUGIN_LIBRARY_H_
