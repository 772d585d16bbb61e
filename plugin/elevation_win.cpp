/*
 * Windows versions of the elevation helpers: the token's elevation flag, the module path, a shell
 * runas launch and a message-loop quit.
 */
#include <windows.h>
#include <shellapi.h>

#include "plugin/elevation.h"

namespace corvane::plugin::detail {

bool TokenIsElevated() {
  HANDLE token = nullptr;
  // A token that cannot be opened counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool queried = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
  // The handle is closed whether or not the query worked, and a failed query also reads as not
  // elevated.
  CloseHandle(token);
  return queried && elevation.TokenIsElevated != 0;
}

std::filesystem::path HostExecutable() {
  wchar_t buffer[MAX_PATH] = {};
  // A zero return means the call failed; callers treat the empty path as no executable.
  if (GetModuleFileNameW(nullptr, buffer, MAX_PATH) == 0) return {};
  return std::filesystem::path(buffer);
}

bool LaunchElevated(const std::filesystem::path& executable, const std::wstring& parameters) {
  const std::wstring file = executable.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  // The runas verb makes the shell start the program elevated through the UAC prompt; if the
  // prompt is declined, ShellExecuteExW fails and false comes back.
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return false;
  // NOCLOSEPROCESS hands back the new process's handle, which is closed at once because the launch
  // is never waited on.
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  return true;
}

void PostQuit() { PostQuitMessage(0); }

}  // namespace corvane::plugin::detail
