// The plugin library's entry point, called by the host application's plugin registrant.
#include "tessarine/tessarine_plugin_c_api.h"

#include <flutter/plugin_registrar_windows.h>

void TessarinePluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
      registrar);
}
