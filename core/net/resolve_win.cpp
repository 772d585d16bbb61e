/*
 * Does the same lookup as the POSIX side inside its own WSAStartup and WSACleanup pair. Each call
 * therefore starts and stops Winsock once.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/net/resolve.h"

namespace corvane::net::detail {

std::string LookupFirstIPv4(const std::string& host) {
  WSADATA data{};
  // If Winsock cannot start, the result is empty and no lookup is made.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  std::string address;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0 && results && results->ai_addr) {
    char buffer[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) address = buffer;
  }
  if (results) freeaddrinfo(results);
  // The results are freed before cleanup, so getaddrinfo's memory is released while Winsock is
  // still started.
  WSACleanup();
  return address;
}

}  // namespace corvane::net::detail
