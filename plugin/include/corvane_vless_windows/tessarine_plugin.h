#ifndef CORVANE_VLESS_WINDOWS_TESSARINE_PLUGIN_H_
#define CORVANE_VLESS_WINDOWS_TESSARINE_PLUGIN_H_

// The plugin library's C entry point, as a Flutter application's generated plugin registrant
// includes it: <corvane_vless_windows/tessarine_plugin.h>.

#include <flutter_plugin_registrar.h>

#if defined(_WIN32)
#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define FLUTTER_PLUGIN_EXPORT
#endif
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void TessarinePluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_VLESS_WINDOWS_TESSARINE_PLUGIN_H_
