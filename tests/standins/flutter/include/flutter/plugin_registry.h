#ifndef CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRY_H_
#define CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRY_H_

#include <flutter_plugin_registrar.h>

#include <string>

namespace flutter {

// What an application's generated plugin registrant asks for: one registrar per plugin name.
class PluginRegistry {
 public:
  PluginRegistry() = default;
  virtual ~PluginRegistry() = default;
  PluginRegistry(PluginRegistry const&) = delete;
  PluginRegistry& operator=(PluginRegistry const&) = delete;

  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) = 0;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRY_H_
