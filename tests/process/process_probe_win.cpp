#include <windows.h>

#include <vector>

#include "core/os/text_win.h"
#include "core/process/hidden_command.h"
#include "tests/process/process_probe.h"

#include "core/assets/path_text.h"
#include "tests/standins/standin_world.h"

namespace corvane::testing {

const char kHiddenWindowLine[] = "stand-in window: show=0 flags=257 console-window=none";

const char kInterpreterPrefix[] = "cmd.exe /C ";

std::string InterpreterRunningXray(const std::filesystem::path& xray, const std::filesystem::path& config) {
  return "cmd.exe /C \"\"" + Utf8Path(xray) + "\" -config \"" + Utf8Path(config) + "\"\"";
}

namespace {
// Back to the old current folder when the test is done with it.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};
}  // namespace

// A recording stand-in named cmd.exe in the current folder comes before the system's
// interpreter in the search for the first word of the command line; it writes down the
// command line it was given and exits 0.
std::string InterpreterLineReceived(const std::string& command, const std::filesystem::path& scratch) {
  const std::filesystem::path record = scratch / "interpreter.log";
  std::error_code ec;
  std::filesystem::remove(record, ec);
  ScopedEnv log("CORVANE_INTERPRETER_LOG", record.u8string());
  {
    ScopedCurrentDir inInterpreterFolder(StandinBuildDir() / "interpreter");
    if (!RunHiddenCommand(command, 15000, true)) return "<the interpreter stand-in did not run>";
  }
  const std::vector<std::string> lines = SplitLines(ReadFileBytes(record));
  return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " records>";
}

bool CreateInheritablePipe(PipeEnd& readEnd, PipeEnd& writeEnd) {
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  readEnd = PipeEnd(reinterpret_cast<std::intptr_t>(r));
  writeEnd = PipeEnd(reinterpret_cast<std::intptr_t>(w));
  return true;
}

std::unique_ptr<ThirdProcess> ThirdProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& argument : arguments) line += L" \"" + os::Utf8ToWide(argument) + L"\"";
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // Inheritance on and no list: every inheritable handle of this process goes along.
  if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
    return nullptr;
  ::CloseHandle(pi.hThread);
  std::unique_ptr<ThirdProcess> process(new ThirdProcess);
  process->handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return process;
}

ThirdProcess::~ThirdProcess() {
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
}

}  // namespace corvane::testing
