#pragma once
// One timed HTTP HEAD request through a local SOCKS5 inbound (the delay probe).
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

inline constexpr std::uint32_t kProbePhaseMs = 8000;

// A URL split the way the probe needs it.
struct ProbeUrl {
  bool https = false;
  std::string host;    // at most 255 characters
  std::uint16_t port = 0;  // the URL's port, else 443 for https and 80 otherwise
  std::string target;  // path and query (at most 2047 characters); "/" when empty
};

// Nothing when the URL has no http or https scheme, no host, a bad port, or a part
// longer than its buffer.
std::optional<ProbeUrl> SplitProbeUrl(const std::string& url);

// Milliseconds from before connecting to 127.0.0.1:socksPort until the response headers
// of a HEAD request for url (through SOCKS5, over TLS for https) were read; any HTTP
// status counts. -1 on any failure and for less than 1 ms. Each phase (connect, send,
// receive) is limited to phaseMs.
std::int32_t ProbeDelay(std::uint16_t socksPort, const std::string& url, std::uint32_t phaseMs = kProbePhaseMs);

}  // namespace corvane
