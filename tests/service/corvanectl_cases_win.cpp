#include <windows.h>

#include "tests/service/corvanectl_cases.h"

namespace corvane::testing {

std::vector<CtlCase> NotAFileCases(const std::filesystem::path&, std::shared_ptr<void>& keep) {
  // A device and a pipe with a free instance: both open at once, neither may be read from.
  HANDLE pipe = ::CreateNamedPipeW(L"\\\\.\\pipe\\corvanectl-test-not-a-file", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return {{"a pipe could not be made", "", -2, ""}};
  keep = std::shared_ptr<void>(pipe, [](void* h) { ::CloseHandle(h); });
  return {{"NUL", "start NUL", 1, "NUL: not a regular file"},
          {"a pipe", "start \\\\.\\pipe\\corvanectl-test-not-a-file", 1, "not a regular file"}};
}

}  // namespace corvane::testing
