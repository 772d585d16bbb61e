#include <sys/stat.h>

#include "tests/service/corvanectl_cases.h"

namespace corvane::testing {

std::vector<CtlCase> NotAFileCases(const std::filesystem::path& folder, std::shared_ptr<void>&) {
  // A FIFO nobody writes to would block a plain open; /dev/zero never ends.
  const auto fifo = folder / "fifo.json";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return {{"a FIFO could not be made", "", -2, ""}};
  return {{"a FIFO", "start " + fifo.string(), 1, "fifo.json: not a regular file"},
          {"/dev/zero", "start /dev/zero", 1, "/dev/zero: not a regular file"}};
}

}  // namespace corvane::testing
