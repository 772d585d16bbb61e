// The platform thread on Windows: a real top-level window and its message loop. Every message
// of the window goes to the handler, except the engine's own task message.
#include <windows.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "flutter_standin_engine.h"
#include "platform_thread.h"

namespace flutter_standin {
namespace {

constexpr wchar_t kWindowClass[] = L"CorvaneFlutterStandInWindow";
// Messages in the WM_APP range that only this window receives. WindowProc handles both itself, so
// the handler never sees them.
constexpr UINT kRunTasksMessage = WM_APP + 0x2F0;
constexpr UINT kCloseMessage = WM_APP + 0x2F1;

// Wine is recognised by ntdll exporting wine_get_version.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool HasEnvironmentVariable(const wchar_t* name) {
  // Asking for the length with no buffer returns 0 when the variable is absent.
  return GetEnvironmentVariableW(name, nullptr, 0) != 0;
}

// Wine without a display cannot create top-level windows; its null display driver can. A
// desktop keeps the driver it was started with (and the default one may already run), so
// the driver is chosen first and the platform thread moves to a desktop of its own.
// Returns that desktop, or null when nothing needed doing.
HDESK UseWineNullDisplayWhenHeadless() {
  if (!RunningUnderWine() || HasEnvironmentVariable(L"DISPLAY") ||
      HasEnvironmentVariable(L"WAYLAND_DISPLAY")) {
    return nullptr;
  }
  HKEY key = nullptr;
  // Graphics is written only when it has no value, so a driver that is already configured is kept.
  // If the key cannot be opened, the step is skipped.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    if (RegQueryValueExW(key, L"Graphics", nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      const wchar_t value[] = L"null";
      RegSetValueExW(key, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>(sizeof value));
    }
    RegCloseKey(key);
  }
  // If the desktop cannot be created or entered, null is returned and the thread stays on its
  // current desktop.
  HDESK desktop = CreateDesktopW(L"CorvaneFlutterStandIn", nullptr, nullptr, 0, GENERIC_ALL,
                                 nullptr);
  if (desktop != nullptr && !SetThreadDesktop(desktop)) {
    CloseDesktop(desktop);
    return nullptr;
  }
  return desktop;
}

class WinPlatformThread : public PlatformThread {
 public:
  explicit WinPlatformThread(WindowMessageHandler handler) : handler_(std::move(handler)) {}

  ~WinPlatformThread() override { Stop(); }

  // Blocks until the new thread reports its window. created is captured by reference because Run
  // waits on its future before created goes out of scope.
  bool Run() {
    std::promise<HWND> created;
    std::future<HWND> window = created.get_future();
    thread_ = std::thread([this, &created] { Loop(created); });
    window_ = window.get();
    if (window_ == nullptr) {
      // Without a window, Loop returns straight after set_value, so the join finishes promptly.
      thread_.join();
      return false;
    }
    return true;
  }

  HWND window() const override { return window_; }

  bool PostTask(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return false;
      }
      tasks_.push_back(std::move(task));
    }
    // One message may run several tasks; a later one may then find the queue empty.
    return PostMessageW(window_, kRunTasksMessage, 0, 0) != FALSE;
  }

  // thread_id_ is atomic because Loop writes it on the platform thread while other threads read
  // it.
  bool IsCurrentThread() const override { return GetCurrentThreadId() == thread_id_.load(); }

  // Only the first call acts. The close message destroys the window on its own thread, WM_DESTROY
  // posts the quit that ends the loop, and then the thread is joined. Tasks still queued never
  // run, because RunTasks returns once stopping_ is set.
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return;
      }
      stopping_ = true;
    }
    if (thread_.joinable()) {
      PostMessageW(window_, kCloseMessage, 0, 0);
      thread_.join();
    }
  }

 private:
  static HWND CreateTopLevelWindow(WinPlatformThread* self) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    // The class is registered once per process. A later engine finds it already registered and
    // reuses it.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return nullptr;
    }
    // self travels as the creation parameter, and WM_NCCREATE in WindowProc stores it with the
    // window.
    return CreateWindowExW(0, kWindowClass, L"Flutter stand-in", WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, 320, 240, nullptr, nullptr, instance,
                           self);
  }

  void Loop(std::promise<HWND>& created) {
    // The id is set before the window is created, so messages handled during creation already
    // count as on the platform thread.
    thread_id_ = GetCurrentThreadId();
    HDESK desktop = UseWineNullDisplayWhenHeadless();
    HWND window = CreateTopLevelWindow(this);
    created.set_value(window);
    if (window != nullptr) {
      MSG message;
      // GetMessageW returns 0 for the quit message and -1 on error, and both end the loop.
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    if (desktop != nullptr) {
      // The desktop is closed only after the loop has ended, while the window is already gone.
      CloseDesktop(desktop);
    }
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Messages that arrive before WM_NCCREATE find no self and go straight to DefWindowProcW.
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinPlatformThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    switch (message) {
      case kRunTasksMessage:
        self->RunTasks();
        return 0;
      case kCloseMessage:
        DestroyWindow(window);
        return 0;
      default:
        break;
    }
    // The handler also sees WM_DESTROY, before the quit message that ends the loop is posted.
    std::optional<LRESULT> handled = self->handler_(window, message, wparam, lparam);
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
    }
    if (handled) {
      return *handled;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void RunTasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Once stopping, queued tasks are left unrun. This matches Stop's promise that no further
      // tasks run.
      if (stopping_) {
        return;
      }
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      task();
    }
  }

  WindowMessageHandler handler_;
  HWND window_ = nullptr;
  std::atomic<DWORD> thread_id_{0};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PlatformThread> PlatformThread::Start(WindowMessageHandler handler) {
  auto thread = std::make_unique<WinPlatformThread>(std::move(handler));
  if (!thread->Run()) {
    return nullptr;
  }
  return thread;
}

}  // namespace flutter_standin

UINT FlutterStandInRegisterWindowMessage(const char* name) {
  return RegisterWindowMessageA(name);
}

bool FlutterStandInPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                               uint32_t* error) {
  if (PostMessageW(window, message, wparam, lparam)) {
    return true;
  }
  const DWORD failure = GetLastError();
  if (error) {
    *error = failure;
  }
  return false;
}
