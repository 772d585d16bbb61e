#include <errno.h>

#include <cstdlib>

#include "tests/wintun/wintun_standin_os.h"

namespace standin {
const unsigned long kNotFound = ENOENT;
const unsigned long kAccessDenied = EACCES;
void SetError(unsigned long code) { errno = static_cast<int>(code); }
std::string StateDirText() {
  const char* dir = std::getenv("CORVANE_WINTUN_STATE");
  return dir ? dir : ".";
}
}  // namespace standin
