#include <windows.h>
#include <string>

#include "core/log/log_file.h"

namespace corvane::log::detail {

bool AppendShared(const std::filesystem::path& path, const std::string& text) {
  // Deny-none sharing lets the service and the host application append to the same file.
  // Never through a reparse point, never into a file that has another name elsewhere.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nNumberOfLinks > 1) {
    ::CloseHandle(handle);
    return false;
  }
  // Lines are stored with CR LF, as a text-mode stream would write them, in one write.
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  DWORD written = 0;
  const bool ok = ::WriteFile(handle, crlf.data(), static_cast<DWORD>(crlf.size()), &written, nullptr) &&
                  written == crlf.size();
  return ::CloseHandle(handle) && ok;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileW(from.c_str(), to.c_str()) != 0;
}

void DebugOutput(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  ::localtime_s(&out, &when);
  return out;
}

}  // namespace corvane::log::detail
