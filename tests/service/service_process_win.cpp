/*
 * Runs built programs as child processes on Windows, including under Wine. BuiltProgram turns a
 * Unix path from the environment into Wine's drive form, so "/a/b" becomes "Z:\a\b". Launch hands
 * the child inheritable standard handles. Impl owns the process handle and the write end of the
 * input pipe. The destructor presses Enter, waits ten seconds, then terminates. Because the
 * process handle stays waitable after exit, WaitForExit needs no cached result.
 */
#include <windows.h>

#include "core/os/handle_win.h"
#include "core/os/folders.h"
#include "core/os/text_win.h"
#include "tests/service/service_process.h"

namespace corvane::testing {

std::filesystem::path BuiltProgram(const char* variable) {
  std::string dir = os::GetEnv(variable).value_or("");
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return std::filesystem::path(dir);
}

struct ServiceProcess::Impl {
  os::UniqueHandle process;
  os::UniqueFile input;
  DWORD pid = 0;
};

namespace {
bool Launch(const std::wstring& commandLine, HANDLE stdinHandle, HANDLE outHandle, os::UniqueHandle& process,
            DWORD& pid, const std::wstring& dir = {}) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = stdinHandle;
  si.hStdOutput = outHandle;
  si.hStdError = outHandle;
  PROCESS_INFORMATION pi{};
  std::wstring line = commandLine;
  // Inheritance is on, so every inheritable handle we hold passes to the child, not only the three
  // standard ones.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  process.reset(pi.hProcess);
  pid = pi.dwProcessId;
  return true;
}
}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& outputFile,
                               const std::filesystem::path& workingDir)
    : impl_(std::make_unique<Impl>()) {
  // Both pipe ends and the output file are made inheritable so the child can receive them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
  // childIn and out close when the constructor returns. The child keeps its own inherited copies.
  os::UniqueFile childIn(readEnd);
  impl_->input.reset(writeEnd);
  ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  os::UniqueFile out(::CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  Launch(L"\"" + program.wstring() + L"\" --console", childIn.get(), out.get(), impl_->process, impl_->pid,
         workingDir.wstring());
}

ServiceProcess::~ServiceProcess() {
  if (!impl_->process) return;
  PressEnter();
  int code;
  if (!WaitForExit(10000, code)) Kill();
}

bool ServiceProcess::started() const { return static_cast<bool>(impl_->process); }
unsigned long ServiceProcess::pid() const { return impl_->pid; }

void ServiceProcess::PressEnter() {
  if (!impl_->input) return;
  DWORD written = 0;
  ::WriteFile(impl_->input.get(), "\r\n", 2, &written, nullptr);
  impl_->input.reset();
}

bool ServiceProcess::WaitForExit(unsigned long timeoutMs, int& exitCode) {
  // False for a process that never started or has not ended within timeoutMs.
  if (!impl_->process || ::WaitForSingleObject(impl_->process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(impl_->process.get(), &code);
  exitCode = static_cast<int>(code);
  return true;
}

void ServiceProcess::Kill() {
  if (!impl_->process) return;
  ::TerminateProcess(impl_->process.get(), 1);
  ::WaitForSingleObject(impl_->process.get(), 10000);
}

int RunProgram(const std::filesystem::path& program, const std::string& args, unsigned long timeoutMs,
               const std::filesystem::path& outputFile) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  os::UniqueFile null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
  os::UniqueFile out;
  if (!outputFile.empty())
    out.reset(::CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  os::UniqueHandle process;
  DWORD pid = 0;
  std::wstring line = L"\"" + program.wstring() + L"\"";
  // The whole argument string is appended as given. The child splits it into words itself.
  if (!args.empty()) line += L" " + os::Utf8ToWide(args);  // names outside the code page too
  if (!Launch(line, null.get(), out ? out.get() : null.get(), process, pid)) return -1;
  if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return -1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace corvane::testing
