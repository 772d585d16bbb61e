#ifndef CORVANE_FLUTTER_WRAPPER_FLUTTER_STANDIN_ENGINE_H_
#define CORVANE_FLUTTER_WRAPPER_FLUTTER_STANDIN_ENGINE_H_

// The host side of the engine stand-in, for test hosts; not part of the embedding's API.
// An engine owns one platform thread (on Windows a top-level window with a message loop),
// one messenger and one plugin registrar.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_windows.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterStandInEngine* FlutterStandInEngineRef;

// Receives what plugins send towards the application (events, calls); any thread.
typedef void (*FlutterStandInFrameworkHandler)(const char* channel, const uint8_t* message,
                                               size_t message_size, void* user_data);

typedef void (*FlutterStandInTask)(void* user_data);

// Told about every channel message a plugin sends from a thread other than the platform
// thread (an event, a call or a method call's reply); any thread.
typedef void (*FlutterStandInMisuseHandler)(const char* description, void* user_data);

// with_view false makes a headless engine: the registrar reports no view.
FLUTTER_EXPORT FlutterStandInEngineRef FlutterStandInEngineCreate(bool with_view);

// Runs the registrar's destruction handlers on the platform thread, then stops the thread.
// Responses not yet given are dropped.
FLUTTER_EXPORT void FlutterStandInEngineDestroy(FlutterStandInEngineRef engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef
FlutterStandInEngineGetRegistrar(FlutterStandInEngineRef engine);

// The top-level window, also for a headless engine.
FLUTTER_EXPORT HWND FlutterStandInEngineGetWindow(FlutterStandInEngineRef engine);

FLUTTER_EXPORT void FlutterStandInEngineSetFrameworkHandler(FlutterStandInEngineRef engine,
                                                            FlutterStandInFrameworkHandler handler,
                                                            void* user_data);

// Off-thread channel messages are reported like the real engine does (standard error) and
// then delivered; the handler lets a test host fail on them.
FLUTTER_EXPORT void FlutterStandInEngineSetMisuseHandler(FlutterStandInEngineRef engine,
                                                         FlutterStandInMisuseHandler handler,
                                                         void* user_data);

// Told, on the platform thread, how long each message delivered to a plugin's handler held
// that thread (nanoseconds), so a test host can check that handlers never block it.
typedef void (*FlutterStandInDeliveryObserver)(const char* channel, const uint8_t* message,
                                               size_t message_size, int64_t held_ns,
                                               void* user_data);
FLUTTER_EXPORT void FlutterStandInEngineSetDeliveryObserver(FlutterStandInEngineRef engine,
                                                            FlutterStandInDeliveryObserver observer,
                                                            void* user_data);

// Runs task on the platform thread and waits for it.
FLUTTER_EXPORT void FlutterStandInEngineRunOnPlatformThread(FlutterStandInEngineRef engine,
                                                           FlutterStandInTask task,
                                                           void* user_data);

// Delivers message to the channel's handler on the platform thread. reply is called exactly
// once, from whichever thread answers (empty data when no handler is set), unless the engine
// is destroyed first.
FLUTTER_EXPORT void FlutterStandInEngineSendToPlugin(FlutterStandInEngineRef engine,
                                                     const char* channel,
                                                     const uint8_t* message,
                                                     size_t message_size,
                                                     FlutterDesktopBinaryReply reply,
                                                     void* user_data);

// The Linux stand-in target's window messages: registered message ids (shared by the process,
// 0xC000 and up, 0 on failure) and posting to an engine's window, whose platform thread then
// hands the message to every registered window-procedure delegate. error receives an OS-like
// error code on failure.
FLUTTER_EXPORT UINT FlutterStandInRegisterWindowMessage(const char* name);
FLUTTER_EXPORT bool FlutterStandInPostMessage(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam, uint32_t* error);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // CORVANE_FLUTTER_WRAPPER_FLUTTER_STANDIN_ENGINE_H_
