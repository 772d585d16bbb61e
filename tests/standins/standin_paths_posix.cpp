#include "tests/standins/standin_world.h"

namespace corvane::testing {

std::filesystem::path FromUnixPath(std::string path) { return std::filesystem::path(path); }
std::filesystem::path StandinBuildDir() { return os::GetEnv("CORVANE_STANDIN_DIR").value_or("standins"); }
char PathListSeparator() { return ':'; }

}  // namespace corvane::testing
