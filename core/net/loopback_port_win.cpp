#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/net/loopback_port.h"

namespace corvane {

namespace {

// The socket library for one question, and its socket, released on every way out.
class ConnectingSocket {
 public:
  ConnectingSocket() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (started_) socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  ~ConnectingSocket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) ::WSACleanup();
  }
  ConnectingSocket(const ConnectingSocket&) = delete;
  ConnectingSocket& operator=(const ConnectingSocket&) = delete;

  SOCKET get() const { return socket_; }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

// Windows answers a refused loopback connect only after its SYN retries (about two seconds),
// so the attempt is non-blocking and given up after `waitMs`.
bool LoopbackPortAccepts(std::uint16_t port, std::uint32_t waitMs) {
  ConnectingSocket s;
  if (s.get() == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s.get(), &writable);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s.get(), &failed);
  timeval limit{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
  if (::select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  return FD_ISSET(s.get(), &writable) != 0 && FD_ISSET(s.get(), &failed) == 0;
}

}  // namespace corvane
