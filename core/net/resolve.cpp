#include "core/net/resolve.h"

#include "core/net/address_text.h"

namespace corvane {

std::string ResolveIPv4(const std::string& host) {
  if (LooksLikeIPv4(host)) return host;
  // The Windows resolver answers an empty name with this machine's own address.
  if (host.empty()) return {};
  return net::detail::LookupFirstIPv4(host);
}

}  // namespace corvane
