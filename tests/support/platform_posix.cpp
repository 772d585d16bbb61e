/*
 * POSIX builds never run under Wine; the process id comes from getpid.
 */
#include <unistd.h>

#include "tests/support/test_support.h"

namespace corvane::testing {
bool RunningUnderWine() { return false; }
unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }
}  // namespace corvane::testing
