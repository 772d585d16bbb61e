#ifndef CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_H_
#define CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_H_

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "binary_messenger.h"

namespace flutter {

// Base class of plugin objects; the registrar owns them.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// The C++ face of the embedding's registrar: the messenger, and ownership of plugins.
class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  virtual ~PluginRegistrar();
  PluginRegistrar(PluginRegistrar const&) = delete;
  PluginRegistrar& operator=(PluginRegistrar const&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }

  // Keeps plugin alive until the registrar is destroyed.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

  // Destroys the plugins now; subclasses call it first in their destructor so plugins can
  // still use what the subclass provides.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

// One C++ registrar per embedding registrar, destroyed when the embedding's goes away.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();

  ~PluginRegistrarManager() = default;
  PluginRegistrarManager(PluginRegistrarManager const&) = delete;
  PluginRegistrarManager& operator=(PluginRegistrarManager const&) = delete;

  // The registrar of type T for registrar_ref, created on first use.
  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registrars_.find(registrar_ref);
    if (found == registrars_.end()) {
      found = registrars_.emplace(registrar_ref, std::make_unique<T>(registrar_ref)).first;
      FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, &OnRegistrarDestroyed);
    }
    return static_cast<T*>(found->second.get());
  }

  // Destroys every registrar (and so every plugin) now.
  void Reset();

 private:
  PluginRegistrarManager() = default;

  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::mutex mutex_;
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_PLUGIN_REGISTRAR_H_
