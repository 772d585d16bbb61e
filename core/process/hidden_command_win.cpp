/*
 * Runs a command through cmd.exe with no window and no inherited handles, waits up to timeoutMs,
 * and passes the exit code to the shared report functions.
 */
#include <windows.h>

#include <vector>

#include "core/os/handle_win.h"
#include "core/os/text_win.h"
#include "core/process/hidden_command.h"

namespace corvane {

namespace process {
std::string InterpreterCommandLine(const std::string& command) { return "cmd.exe /C " + command; }
}  // namespace process

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
  // UTF-8 in, UTF-16 to the system: no character is narrowed to the ANSI code page.
  const std::wstring line = os::Utf8ToWide(process::InterpreterCommandLine(command));
  // A writable copy, since CreateProcessW may change its command-line argument.
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  // Inheritance is off, so the child gets none of this process's pipes or files.
  if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
    process::ReportSpawnFailure(::GetLastError(), command);
    return false;
  }
  os::UniqueHandle processHandle(pi.hProcess);
  os::UniqueHandle threadHandle(pi.hThread);

  DWORD exitCode = 1;
  // A time-out or a failed wait both end the interpreter; exitCode stays 1, so the call returns
  // false.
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
