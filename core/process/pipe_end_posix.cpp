/*
 * Implements PipeEnd over POSIX file descriptors. Reads and writes retry when a signal interrupts
 * them. Poll combines a zero-timeout poll with a FIONREAD count, so it never blocks. Close and
 * release leave kNone behind, so a second Close, or the destructor of a moved-from end, does
 * nothing.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/process/pipe_end.h"

namespace corvane {

bool PipeEnd::valid() const noexcept { return raw_ >= 0; }

std::size_t PipeEnd::Read(char* buffer, std::size_t size) {
  if (!valid()) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(raw_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // A failed read and end of file both come back as 0, so callers cannot tell them apart.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::size_t PipeEnd::Available() const {
  int waiting = 0;
  if (!valid() || ::ioctl(static_cast<int>(raw_), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

PipeEnd::State PipeEnd::Poll(std::size_t& waiting) const {
  waiting = 0;
  if (!valid()) return State::kClosed;
  pollfd one = {static_cast<int>(raw_), POLLIN, 0};
  int ready;
  do ready = ::poll(&one, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return State::kClosed;
  if (ready == 0) return State::kEmpty;
  waiting = Available();
  if (waiting > 0) return State::kData;
  // Readable with nothing to read, or hung up: every write end is closed.
  return (one.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? State::kClosed : State::kEmpty;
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
  // O_CLOEXEC keeps both ends out of programs started by exec. The move assignments below close
  // any ends the arguments held before.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = PipeEnd(fds[0]);
  writeEnd = PipeEnd(fds[1]);
  return true;
}

}  // namespace corvane
