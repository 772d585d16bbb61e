#include <windows.h>

#include <iostream>
#include <vector>

#include "core/os/text_win.h"
#include "core/process/child_process.h"

namespace corvane {

namespace {

HANDLE H(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
std::intptr_t Raw(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
bool Usable(std::intptr_t raw) { return raw != ChildProcess::kNoHandle && H(raw) != INVALID_HANDLE_VALUE; }
bool Usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The handles one child inherits, and nothing else: each is an inheritable duplicate made
// for this launch only and closed right after it, and the child is given exactly this list
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Our own pipe ends are never inheritable, so a
// process that someone else starts with inheritance on does not get them.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
    for (HANDLE h : handles_) ::CloseHandle(h);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // The child's copy of `source`; null for a handle that is not there or cannot be copied
  // (the child then has no such stream). The same source gives the same copy.
  HANDLE Add(HANDLE source) {
    if (!Usable(source)) return nullptr;
    for (std::size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i] == source) return handles_[i];
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      return nullptr;
    sources_.push_back(source);
    handles_.push_back(copy);
    return copy;
  }

  bool Empty() const { return handles_.empty(); }

  // The attribute list naming exactly the added handles.
  LPPROC_THREAD_ATTRIBUTE_LIST Attributes() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return nullptr;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return nullptr;
    return list;
  }

 private:
  std::vector<HANDLE> sources_;
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error) {
  // UTF-8 texts become UTF-16 here, so paths outside the ANSI code page survive; the
  // buffer is writable because CreateProcessW may change its command-line argument.
  const std::wstring wideLine = os::Utf8ToWide(launch.commandLine);
  std::vector<wchar_t> commandLine(wideLine.begin(), wideLine.end());
  commandLine.push_back(L'\0');
  const std::wstring workingDir = os::Utf8ToWide(launch.workingDir);

  PipeEnd outRead, outWrite, errRead, errWrite;
  InheritedHandles inherited;
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  if (launch.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  if (launch.output == ChildOutput::kSeparatePipes) {
    if (!CreatePipePair(outRead, outWrite)) std::cerr << launch.stdoutPipeFailure << std::endl;
    if (!CreatePipePair(errRead, errWrite)) std::cerr << launch.stderrPipeFailure << std::endl;
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inherited.Add(::GetStdHandle(STD_INPUT_HANDLE));
    si.StartupInfo.hStdOutput =
        inherited.Add(outWrite.valid() ? H(outWrite.get()) : ::GetStdHandle(STD_OUTPUT_HANDLE));
    si.StartupInfo.hStdError = inherited.Add(errWrite.valid() ? H(errWrite.get()) : ::GetStdHandle(STD_ERROR_HANDLE));
  } else if (launch.output == ChildOutput::kSharedPipe) {
    if (!CreatePipePair(outRead, outWrite)) {
      error = ::GetLastError();
      return false;
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdOutput = inherited.Add(H(outWrite.get()));
    si.StartupInfo.hStdError = si.StartupInfo.hStdOutput;
    if (si.StartupInfo.hStdOutput == nullptr) {
      error = ::GetLastError();
      return false;
    }
  }

  DWORD flags = launch.noWindow ? CREATE_NO_WINDOW : 0;
  if (launch.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
  // A held child waits suspended in a job that ends it with our last handle, until Resume.
  HANDLE job = nullptr;
  if (launch.held) {
    job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      error = ::GetLastError();
      if (job) ::CloseHandle(job);
      return false;
    }
    flags |= CREATE_SUSPENDED;
  }
  BOOL inherit = FALSE;
  if (!inherited.Empty()) {
    si.lpAttributeList = inherited.Attributes();
    if (si.lpAttributeList == nullptr) {
      error = ::GetLastError();
      return false;
    }
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }

  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inherit, flags, nullptr,
                        workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo, &pi)) {
    error = ::GetLastError();
    if (job) ::CloseHandle(job);
    return false;  // the PipeEnds and the inherited copies close every pipe handle
  }
  // Without a job (a system that allows none here) the child is still held, and ending it
  // ends only itself.
  if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  // Our copies of the write ends go at once, or the readers never see end of file.
  outWrite.Close();
  errWrite.Close();
  child.process_ = Raw(pi.hProcess);
  child.thread_ = Raw(pi.hThread);
  child.pid_ = pi.dwProcessId;
  child.job_ = Raw(job);
  child.held_ = launch.held;
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return true;
}

bool ChildProcess::Resume(unsigned long& error) noexcept {
  if (!held_) return true;
  held_ = false;
  if (Usable(job_)) {
    // From now on the child outlives us like any other: the journal knows it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!::SetInformationJobObject(H(job_), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      error = ::GetLastError();
      Terminate();
      return false;
    }
  }
  if (!Usable(thread_) || ::ResumeThread(H(thread_)) == static_cast<DWORD>(-1)) {
    error = ::GetLastError();
    Terminate();
    return false;
  }
  return true;
}

void ChildProcess::Terminate() noexcept {
  if (Usable(job_)) {
    // Its tree: everything it started is in its job.
    ::TerminateJobObject(H(job_), 0);
    ::CloseHandle(H(job_));
  }
  job_ = kNoHandle;
  held_ = false;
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
  // A job still set to end its children with our handle ends a child still held.
  if (Usable(job_)) ::CloseHandle(H(job_));
  job_ = kNoHandle;
  held_ = false;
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
