/*
 * Windows folder lookups come from the shell and the system. Environment access goes through
 * wide-character calls, with UTF-8 converted at the boundary. Writes go to both the C runtime's
 * environment copy and the process environment block, so runtime readers and child processes see
 * the same value.
 */
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "core/os/folders.h"
#include "core/os/text_win.h"

namespace corvane::os {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Utf8ToWide(name);
  // With no buffer the call returns the size needed including the terminating null, or 0 when the
  // variable is missing. The second call returns the length without the null, which the resize
  // trims to.
  const DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  return WideToUtf8(value);
}

std::mutex& EnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy first (it cannot hold an empty value), then the process block.
  ::_wputenv_s(Utf8ToWide(name).c_str(), value ? Utf8ToWide(*value).c_str() : L"");
  ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(), value ? Utf8ToWide(*value).c_str() : nullptr);
}

void SetEnvPath(const std::string& name, const std::filesystem::path& value) {
  const std::wstring wname = Utf8ToWide(name);
  ::_wputenv_s(wname.c_str(), value.c_str());
  ::SetEnvironmentVariableW(wname.c_str(), value.c_str());
}

// A fixed path, not looked up from the system.
std::filesystem::path ProgramDataDir() { return std::filesystem::path(L"C:\\ProgramData"); }

std::filesystem::path TempDir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // The result is the length copied, or a larger required size when the buffer is too small; both
  // 0 and an oversize result give an empty path.
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}

namespace {
std::optional<std::filesystem::path> ShellFolder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  // SHGFP_TYPE_CURRENT asks for the folder's current location, and any failing HRESULT gives
  // nothing.
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return std::nullopt;
  return std::filesystem::path(buffer);
}
}  // namespace

std::optional<std::filesystem::path> RoamingAppDataDir() { return ShellFolder(CSIDL_APPDATA); }

std::optional<std::filesystem::path> LocalAppDataDir() { return ShellFolder(CSIDL_LOCAL_APPDATA); }

std::optional<std::filesystem::path> ProgramFilesDir() { return ShellFolder(CSIDL_PROGRAM_FILES); }

std::optional<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  // A full buffer may hold a truncated name, so a result equal to the buffer size retries with
  // double the room: 260, 520 and so on up to 33280 characters, after which the lookup gives up.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace corvane::os
