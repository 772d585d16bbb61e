#ifndef CORVANE_PLUGIN_UI_WINDOW_MESSAGE_H_
#define CORVANE_PLUGIN_UI_WINDOW_MESSAGE_H_

#include <flutter_windows.h>

#include <cstdint>

namespace corvane::plugin {

// The id of an application-wide window message (the same for every caller of one name);
// 0 when it cannot be registered.
UINT RegisterUiWindowMessage(const char* name);

// Posts message, with both parameters 0, to the application's top-level window, whose
// window-procedure delegates then see it on the platform thread. On failure returns false
// with the system's error code in error.
bool PostUiWindowMessage(HWND window, UINT message, uint32_t& error);

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_UI_WINDOW_MESSAGE_H_
