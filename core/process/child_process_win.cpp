#include <windows.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "core/process/child_process.h"

namespace corvane {

namespace {

HANDLE H(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
std::intptr_t Raw(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
bool Usable(std::intptr_t raw) { return raw != ChildProcess::kNoHandle && H(raw) != INVALID_HANDLE_VALUE; }

// Inheritable pipe whose read end is then made non-inheritable.
bool CreateChildPipe(PipeEnd& readEnd, PipeEnd& writeEnd) {
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  readEnd = PipeEnd(Raw(r));
  writeEnd = PipeEnd(Raw(w));
  return true;
}

// Children inherit every inheritable handle that exists while they are created: launches
// through here are serialised so one child never holds another child's pipe write end.
std::mutex& LaunchMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error) {
  std::lock_guard<std::mutex> lock(LaunchMutex());
  PipeEnd outRead, outWrite, errRead, errWrite;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  if (launch.hideWindow) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  BOOL inherit = FALSE;
  if (launch.output == ChildOutput::kSeparatePipes) {
    if (!CreateChildPipe(outRead, outWrite)) std::cerr << launch.stdoutPipeFailure << std::endl;
    if (!CreateChildPipe(errRead, errWrite)) std::cerr << launch.stderrPipeFailure << std::endl;
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite.valid() ? H(outWrite.get()) : ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = errWrite.valid() ? H(errWrite.get()) : ::GetStdHandle(STD_ERROR_HANDLE);
    inherit = TRUE;
  } else if (launch.output == ChildOutput::kSharedPipe) {
    if (!CreateChildPipe(outRead, outWrite)) {
      error = ::GetLastError();
      return false;
    }
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = H(outWrite.get());
    si.hStdError = H(outWrite.get());
    inherit = TRUE;
  }

  // CreateProcessA may write into its command-line argument.
  std::vector<char> commandLine(launch.commandLine.begin(), launch.commandLine.end());
  commandLine.push_back('\0');
  DWORD flags = launch.noWindow ? CREATE_NO_WINDOW : 0;
  if (launch.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, inherit, flags, nullptr,
                        launch.workingDir.empty() ? nullptr : launch.workingDir.c_str(), &si, &pi)) {
    error = ::GetLastError();
    return false;  // the PipeEnds close every pipe handle
  }
  // Our copies of the write ends go at once, or the readers never see end of file.
  outWrite.Close();
  errWrite.Close();
  child.process_ = Raw(pi.hProcess);
  child.thread_ = Raw(pi.hThread);
  child.pid_ = pi.dwProcessId;
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return true;
}

void ChildProcess::Terminate() noexcept {
  if (process_ != kNoHandle) {
    if (Usable(process_)) {
      ::TerminateProcess(H(process_), 0);
      ::CloseHandle(H(process_));
    }
    if (Usable(thread_)) ::CloseHandle(H(thread_));
    process_ = kNoHandle;
    thread_ = kNoHandle;
  }
  stdout_.Close();
  stderr_.Close();
}

void ChildProcess::TerminateAndWait(std::uint32_t exitCode, std::uint32_t waitMs) noexcept {
  if (Usable(process_)) {
    ::TerminateProcess(H(process_), exitCode);
    ::WaitForSingleObject(H(process_), waitMs);
  }
  Release();
}

void ChildProcess::Release() noexcept {
  if (Usable(process_)) ::CloseHandle(H(process_));
  if (Usable(thread_)) ::CloseHandle(H(thread_));
  process_ = kNoHandle;
  thread_ = kNoHandle;
  stdout_.Close();
  stderr_.Close();
}

bool ChildProcess::IsAlive() {
  if (!Usable(process_)) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(H(process_), &code)) return false;
  return code == STILL_ACTIVE;
}

std::uint32_t ChildProcess::WaitForExit() {
  if (!Usable(process_)) return 1;
  ::WaitForSingleObject(H(process_), INFINITE);
  DWORD code = 1;
  if (!::GetExitCodeProcess(H(process_), &code)) code = 1;
  return code;
}

}  // namespace corvane
