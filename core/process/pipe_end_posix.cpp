#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/process/pipe_end.h"

namespace corvane {

bool PipeEnd::valid() const noexcept { return raw_ >= 0; }

std::size_t PipeEnd::Read(char* buffer, std::size_t size) {
  if (!valid()) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(raw_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool PipeEnd::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(raw_), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void PipeEnd::Close() noexcept {
  if (valid()) ::close(static_cast<int>(raw_));
  raw_ = kNone;
}

bool CreatePipePair(PipeEnd& readEnd, PipeEnd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = PipeEnd(fds[0]);
  writeEnd = PipeEnd(fds[1]);
  return true;
}

}  // namespace corvane
