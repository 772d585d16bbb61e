// The plugin library's entry point, called by the host application's plugin registrant.
#include <corvane_vless_windows/tessarine_plugin.h>

#include <flutter/plugin_registrar_windows.h>

#include "plugin/tessarine_plugin.h"

void TessarinePluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  corvane::plugin::TessarinePlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}
