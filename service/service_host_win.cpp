#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include "core/log/tunnel_log.h"
#include "core/os/handle_win.h"
#include "core/tunnel/wintun_holder.h"
#include "service/service_host.h"

namespace corvane::service {
namespace {

wchar_t kServiceName[] = L"CorvaneTunnel";

std::mutex g_statusMutex;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::atomic<HANDLE> g_stopEvent{nullptr};

void Report(DWORD state, DWORD accepted, DWORD win32ExitCode, DWORD waitHint, DWORD checkPoint = 0) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  if (!g_statusHandle) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  ::SetServiceStatus(g_statusHandle, &status);
}

// While a start or stop does slow work (undoing a killed session, ending a session), the
// manager is told it is pending with a check point that advances every second, so a slow
// machine does not read as a hung service. Ends before the next report of another state.
class PendingProgress {
 public:
  PendingProgress(DWORD state, DWORD accepted) : state_(state), accepted_(accepted) {
    Report(state_, accepted_, 0, kWaitHintMs, 1);
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (DWORD checkPoint = 2; !done_; ++checkPoint) {
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) break;
        Report(state_, accepted_, 0, kWaitHintMs, checkPoint);
      }
    });
  }
  ~PendingProgress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  PendingProgress(const PendingProgress&) = delete;
  PendingProgress& operator=(const PendingProgress&) = delete;

 private:
  // Each check point promises the next within this time.
  static constexpr DWORD kWaitHintMs = 5000;
  const DWORD state_;
  const DWORD accepted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

void WINAPI ServiceControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, 5000, 1);
  StopFlag().store(true);
  // Ending the session runs network commands that can outlast the manager's wait for this
  // handler (its stop request would then fail with a time-out although the stop goes on):
  // the service main thread does it and reports stopped.
  if (HANDLE event = g_stopEvent.load()) ::SetEvent(event);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  TunnelLog("CorvaneTunnel service starting");
  {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_statusHandle = ::RegisterServiceCtrlHandlerW(kServiceName, ServiceControlHandler);
    if (!g_statusHandle) return;
  }
  Report(SERVICE_START_PENDING, 0, 0, 3000);

  os::UniqueHandle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent) {
    Report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, ::GetLastError(), 0);
    return;
  }
  g_stopEvent = stopEvent.get();
  StopFlag().store(false);
  ServiceGate().Reopen();
  // This account's system proxy is not the user's: the user's client sets that one.
  SetProcessSetsSystemProxy(false);

  std::thread server;
  DWORD startFailure = 0;
  {
    PendingProgress starting(SERVICE_START_PENDING, 0);
    if (!WintunHolder::Instance().EnsureAdapter())
      TunnelLog("CorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
    unsigned long pipeError = 0;
    std::string failure;
    try {
      // Another process holding the pipe name is logged with its id: a service nobody can
      // reach must not read as running.
      if (!StartServerThread(server, pipeError, failure)) startFailure = pipeError ? pipeError : ERROR_PIPE_BUSY;
    } catch (...) {
      TunnelLog("CorvaneTunnel: pipe server thread could not be started");
      startFailure = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (startFailure != 0) {
    g_stopEvent = nullptr;
    Report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, startFailure, 0);
    return;
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);

  ::WaitForSingleObject(stopEvent.get(), INFINITE);
  {
    // Ending the session runs network commands: the manager sees the stop progress.
    PendingProgress stopping(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
    // After a start in progress has returned; no start runs after these. Stopped is reported
    // only once the session is down, since the process can end right after the report.
    ServiceGate().StopWith([] {
      ProcessController().Stop();
      ProcessController().ForceTunnelCleanup();
    });
    StopServerThread(server);
  }
  g_stopEvent = nullptr;
  stopEvent.reset();
  Report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0);
}

}  // namespace

bool FirstArgumentIsConsole(int, char**) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) return false;
  const bool console = count >= 2 && std::wstring(args[1]) == L"--console";
  ::LocalFree(args);
  return console;
}

int RunServiceDispatcher() {
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  return static_cast<int>(::GetLastError());
}

}  // namespace corvane::service
