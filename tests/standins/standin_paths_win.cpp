#include <algorithm>

#include "tests/standins/standin_world.h"

namespace corvane::testing {

// ctest and the world runner hand over Unix paths; under Wine they are on drive Z:.
std::filesystem::path FromUnixPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return std::filesystem::path(path);
}

std::filesystem::path StandinBuildDir() { return FromUnixPath(os::GetEnv("CORVANE_STANDIN_DIR").value_or("standins")); }
char PathListSeparator() { return ';'; }

}  // namespace corvane::testing
