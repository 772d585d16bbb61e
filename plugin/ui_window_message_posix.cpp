// The Linux stand-in target has no windows: the Flutter stand-in's platform thread takes
// their place and hands posted messages to the window-procedure delegates.
#include "plugin/ui_window_message.h"

#include <flutter_standin_engine.h>

namespace corvane::plugin {

UINT RegisterUiWindowMessage(const char* name) {
  return FlutterStandInRegisterWindowMessage(name);
}

bool PostUiWindowMessage(HWND window, UINT message, uint32_t& error) {
  return FlutterStandInPostMessage(window, message, 0, 0, &error);
}

}  // namespace corvane::plugin
