#ifndef CORVANE_FLUTTER_WRAPPER_FLUTTER_VIEW_H_
#define CORVANE_FLUTTER_WRAPPER_FLUTTER_VIEW_H_

#include <flutter_windows.h>

namespace flutter {

// The view a Flutter application draws into.
class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}
  virtual ~FlutterView() = default;
  FlutterView(FlutterView const&) = delete;
  FlutterView& operator=(FlutterView const&) = delete;

  // The application's top-level window.
  HWND GetNativeWindow() { return FlutterDesktopViewGetHWND(view_); }

 private:
  FlutterDesktopViewRef view_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_FLUTTER_VIEW_H_
