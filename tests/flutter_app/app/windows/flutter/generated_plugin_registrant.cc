//
//  Generated file. Do not edit.
//

// clang-format off

#include "generated_plugin_registrant.h"

#include <corvane_vless_windows/tessarine_plugin.h>

void RegisterPlugins(flutter::PluginRegistry* registry) {
  TessarinePluginRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("TessarinePlugin"));
}
