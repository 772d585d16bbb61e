/*
 * Asks whether something accepts TCP on a loopback port. It starts a non-blocking connect, waits
 * with poll for the socket to become writable within waitMs, then reads SO_ERROR, because a
 * refused connect also wakes poll.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/net/loopback_port.h"
#include "core/os/fd_posix.h"

namespace corvane {

bool LoopbackPortAccepts(std::uint16_t port, std::uint32_t waitMs) {
  os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd wanted{s.get(), POLLOUT, 0};
  int ready = 0;
  do {
    // A signal restarts the wait with the whole waitMs again, so the total wait can run longer
    // than waitMs.
    ready = ::poll(&wanted, 1, static_cast<int>(waitMs));
  } while (ready < 0 && errno == EINTR);
  // Zero means the wait ran out and a negative value means poll failed; both give false.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace corvane
