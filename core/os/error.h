#pragma once
// The OS error of a failing call, captured right at the call.
#include <string>

namespace corvane::os {

struct OsError {
  unsigned long code = 0;  // GetLastError() on Windows, errno elsewhere
  std::string call;        // what was called, e.g. "CreateNamedPipeW"
};

// The calling thread's last OS error code (GetLastError / errno).
unsigned long LastErrorCode();

// Captures the last error together with the call that failed.
inline OsError CaptureError(std::string call) { return OsError{LastErrorCode(), std::move(call)}; }

// The system's message for an error code, without a trailing line end.
std::string ErrorMessage(unsigned long code);

// "call failed: <code> (<message>)"
std::string Describe(const OsError& error);

}  // namespace corvane::os
