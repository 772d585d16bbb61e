/*
 * Windows implementation: RegisterWindowMessageA provides the id, and PostMessageW posts the
 * message with both parameters 0.
 */
#include "plugin/ui_window_message.h"

#include <windows.h>

namespace corvane::plugin {

UINT RegisterUiWindowMessage(const char* name) {
  return RegisterWindowMessageA(name);
}

bool PostUiWindowMessage(HWND window, UINT message, uint32_t& error) {
  if (PostMessageW(window, message, 0, 0)) {
    return true;
  }
  // Read immediately after the failed post, before any other call can overwrite it.
  error = GetLastError();
  return false;
}

}  // namespace corvane::plugin
