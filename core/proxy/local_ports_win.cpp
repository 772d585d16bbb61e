/*
 * Answers the loopback port questions with Winsock. Each LoopbackSocket starts the library, opens
 * one TCP socket and undoes both in its destructor, so every return path releases them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/proxy/local_ports.h"

namespace corvane {

namespace {

// The socket library for one question, and its socket, released on every way out.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    WSADATA data;
    // WSACleanup is called only when this WSAStartup succeeded, which keeps the library's start
    // count balanced.
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    // With no socket, ok() is false and both questions fail: IsPortFree returns false and
    // FindFreePort returns 0.
    if (started_) socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  ~LoopbackSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) ::WSACleanup();
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return socket_ != INVALID_SOCKET; }
  bool Bind(u_short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  u_short BoundPort() {
    sockaddr_in address{};
    int size = sizeof address;
    // Port 0 marks failure here, the same value FindFreePort returns when binding fails.
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

bool IsPortFree(std::int32_t port) {
  LoopbackSocket s;
  return s.ok() && s.Bind(static_cast<u_short>(port));
}

std::uint16_t FindFreePort() {
  LoopbackSocket s;
  if (!s.ok() || !s.Bind(0)) return 0;
  return s.BoundPort();
}

}  // namespace corvane
