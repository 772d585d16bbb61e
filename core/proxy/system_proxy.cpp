/*
 * Builds the server text for the system proxy setting and checks at compile time that the bypass
 * list keeps its 174 characters.
 */
#include "core/proxy/system_proxy.h"

namespace corvane {

static_assert(sizeof kProxyBypassList - 1 == 174, "the bypass list has 174 characters");

std::string ProxyServerText(const std::string& host, std::uint16_t port, LocalProxyKind kind) {
  const std::string address = host + ":" + std::to_string(port);
  // Port 10807 on localhost gives "socks=localhost:10807" for SOCKS and "localhost:10807" for
  // HTTP.
  return kind == LocalProxyKind::kSocks ? "socks=" + address : address;
}

}  // namespace corvane
