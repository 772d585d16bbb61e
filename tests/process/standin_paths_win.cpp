#include <algorithm>

#include "tests/process/standin_world.h"

namespace corvane::testing {

// ctest hands over the Unix path of the build tree; under Wine it is drive Z:.
std::filesystem::path StandinBuildDir() {
  std::string dir = os::GetEnv("CORVANE_STANDIN_DIR").value_or("standins");
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  std::replace(dir.begin(), dir.end(), '/', '\\');
  return std::filesystem::path(dir);
}
char PathListSeparator() { return ';'; }

}  // namespace corvane::testing
