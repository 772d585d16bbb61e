#pragma once
#include "tests/standins/standin_os.h"

namespace standin {
// route ADD <dest> MASK <mask> <gateway> [METRIC n] [IF i] / route DELETE <dest> [...]
// applied to the real table (Linux); the exit code of the change.
int ApplyRoute(int argc, char** argv);
}  // namespace standin
