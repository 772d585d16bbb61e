#include <windows.h>

#include <vector>

#include "tests/wintun/wintun_standin_os.h"

namespace standin {
const unsigned long kNotFound = ERROR_FILE_NOT_FOUND;
const unsigned long kAccessDenied = ERROR_ACCESS_DENIED;
void SetError(unsigned long code) { ::SetLastError(code); }
std::string StateDirText() {
  // The process block, where the test's SetEnvironmentVariableW put it.
  std::vector<char> buffer(32768);
  const DWORD n = ::GetEnvironmentVariableA("CORVANE_WINTUN_STATE", buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
  // A result of 0 means the variable is unset or empty; a result at or above the buffer size is
  // the size it would need, so the value did not fit. Both fall back to ".".
  if (n == 0 || n >= buffer.size()) return ".";
  return std::string(buffer.data(), n);
}
}  // namespace standin
