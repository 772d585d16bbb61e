/*
 * Windows error helpers: codes come from GetLastError and messages from the system message table.
 */
#include <windows.h>

#include "core/os/error.h"

namespace corvane::os {

unsigned long LastErrorCode() { return ::GetLastError(); }

std::string ErrorMessage(unsigned long code) {
  char* buffer = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  // An unknown code gives empty text instead of failing. The buffer FormatMessage allocated is
  // freed, and trailing line ends and spaces are then trimmed.
  std::string text = length && buffer ? std::string(buffer, length) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace corvane::os
