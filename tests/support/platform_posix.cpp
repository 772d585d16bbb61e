#include "tests/support/test_support.h"

namespace corvane::testing {
bool RunningUnderWine() { return false; }
}  // namespace corvane::testing
