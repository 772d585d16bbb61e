/*
 * Takes the programs' folder from CORVANE_STANDIN_DIR, else "standins"; ':' separates path lists.
 */
#include "tests/process/standin_world.h"

namespace corvane::testing {

std::filesystem::path StandinBuildDir() { return os::GetEnv("CORVANE_STANDIN_DIR").value_or("standins"); }
char PathListSeparator() { return ':'; }

}  // namespace corvane::testing
