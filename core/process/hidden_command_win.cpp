#include <windows.h>

#include <vector>

#include "core/os/handle_win.h"
#include "core/process/hidden_command.h"

namespace corvane {

namespace process {
std::string InterpreterCommandLine(const std::string& command) { return "cmd.exe /C " + command; }
}  // namespace process

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
  const std::string line = process::InterpreterCommandLine(command);
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');

  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
    process::ReportSpawnFailure(::GetLastError(), command);
    return false;
  }
  os::UniqueHandle processHandle(pi.hProcess);
  os::UniqueHandle threadHandle(pi.hThread);

  DWORD exitCode = 1;
  if (::WaitForSingleObject(processHandle.get(), timeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(processHandle.get(), 1);
    process::ReportTimeout(command);
  } else if (!::GetExitCodeProcess(processHandle.get(), &exitCode)) {
    exitCode = 1;
  }
  processHandle.reset();
  threadHandle.reset();
  return process::FinishHiddenCommand(exitCode, command, logFailure);
}

}  // namespace corvane
