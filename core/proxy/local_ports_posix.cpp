/*
 * Answers both questions with a fresh IPv4 TCP socket on 127.0.0.1. UniqueFd closes the socket on
 * return, so nothing stays bound afterwards.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/os/fd_posix.h"
#include "core/proxy/local_ports.h"

namespace corvane {

namespace {
sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}
}  // namespace

bool IsPortFree(std::int32_t port) {
  os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  const sockaddr_in address = Loopback(static_cast<std::uint16_t>(port));
  return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::uint16_t FindFreePort() {
  os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return 0;
  sockaddr_in address = Loopback(0);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. Once the
  // socket closes, another socket can take that port.
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t size = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace corvane
