/*
 * Detects Wine by looking for its wine_get_version export in the already-loaded ntdll.dll, and
 * reports the Windows process id.
 */
#include <windows.h>

#include "tests/support/test_support.h"

namespace corvane::testing {
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }
}  // namespace corvane::testing
