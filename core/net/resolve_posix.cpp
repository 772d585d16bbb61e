/*
 * Resolves a name with getaddrinfo, limited to IPv4 stream results, and formats the first address
 * with inet_ntop. Any failure gives empty text.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "core/net/resolve.h"

namespace corvane::net::detail {

std::string LookupFirstIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
    if (results) freeaddrinfo(results);
    return {};
  }
  std::string address;
  // Only the first result is used; any later addresses are ignored.
  if (results && results->ai_addr) {
    char buffer[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer)) address = buffer;
  }
  freeaddrinfo(results);
  return address;
}

}  // namespace corvane::net::detail
