#ifndef CORVANE_PLUGIN_TESSARINE_PLUGIN_C_API_H_
#define CORVANE_PLUGIN_TESSARINE_PLUGIN_C_API_H_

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

#endif  // CORVANE_PLUGIN_TESSARINE_PLUGIN_C_API_H_
