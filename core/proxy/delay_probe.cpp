/*
 * Splits a probe URL into host, port and request target, then times one HEAD request sent through
 * a SOCKS5 proxy on loopback. ProbeDelay runs the steps in order over one probe::Channel:
 * SplitProbeUrl, ConnectLoopback, the SOCKS5 handshake, optional TLS, sending the request and
 * reading the headers back. Any failed step makes it return -1. The limits SplitProbeUrl checks
 * are what let SocksConnect send the host length in a single byte.
 */
#include "core/proxy/delay_probe.h"

#include <algorithm>
#include <cctype>

#include "core/proxy/probe_channel.h"

namespace corvane {

namespace {

// Hosts of 256 characters or more are rejected, so the length always fits the single SOCKS5 length
// byte.
constexpr std::size_t kHostBuffer = 256;   // characters, the terminator included
constexpr std::size_t kPathBuffer = 2048;
constexpr std::size_t kHeaderLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
  // Each char passes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool RecvExact(probe::Channel& channel, char* buffer, std::size_t size, probe::Deadline deadline) {
  while (size > 0) {
    const std::size_t n = channel.Recv(buffer, size, deadline);
    // A Recv of 0 ends the read as a failure, so a short reply never counts as complete.
    if (n == 0) return false;
    buffer += n;
    size -= n;
  }
  return true;
}

// SOCKS5, no authentication, CONNECT to the host name as a domain address (the far
// side resolves it).
bool SocksConnect(probe::Channel& channel, const ProbeUrl& url, probe::Deadline deadline) {
  const char greeting[3] = {5, 1, 0};
  char answer[2];
  if (!channel.SendAll(greeting, sizeof greeting, deadline) || !RecvExact(channel, answer, 2, deadline) ||
      answer[0] != 5 || answer[1] != 0)
    return false;
  // The request is version 5, CONNECT, a reserved byte and address type 3 (domain name), then the
  // length byte, the name and the port in network byte order. For example, port 8080 becomes the
  // bytes 0x1F and 0x90.
  std::string request = {5, 1, 0, 3, static_cast<char>(url.host.size())};
  request += url.host;
  request += static_cast<char>(url.port >> 8);
  request += static_cast<char>(url.port & 0xFF);
  char reply[4];
  if (!channel.SendAll(request.data(), request.size(), deadline) || !RecvExact(channel, reply, 4, deadline) ||
      reply[0] != 5 || reply[1] != 0)
    return false;
  // The reply ends with the bound address, whose size depends on its type. It is 4 bytes for IPv4,
  // 16 for IPv6, or a length byte plus that many bytes for a domain, each followed by 2 port
  // bytes. It is read and dropped.
  std::size_t rest = 0;
  if (reply[3] == 1) {
    rest = 4 + 2;
  } else if (reply[3] == 4) {
    rest = 16 + 2;
  } else if (reply[3] == 3) {
    char length = 0;
    if (!RecvExact(channel, &length, 1, deadline)) return false;
    rest = static_cast<unsigned char>(length) + 2u;
  } else {
    return false;
  }
  // The largest remainder is 255 + 2 = 257 bytes.
  char bound[258];
  return RecvExact(channel, bound, rest, deadline);
}

std::string HostHeader(const ProbeUrl& url) {
  // A colon in the host means an IPv6 literal, which needs brackets. The port is added only when
  // it differs from the scheme default, so http on port 8080 gives "h:8080".
  const bool bracket = url.host.find(':') != std::string::npos;
  std::string host = bracket ? "[" + url.host + "]" : url.host;
  if (url.port != (url.https ? 443 : 80)) host += ":" + std::to_string(url.port);
  return host;
}

// Reads until the blank line that ends the response headers; true for an HTTP response.
bool ReadResponseHeaders(probe::Channel& channel, probe::Deadline deadline) {
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    // The limit is checked before each receive, so the text may pass it by up to one buffer before
    // the read stops.
    if (received.size() > kHeaderLimit) return false;
    const std::size_t n = channel.Recv(buffer, sizeof buffer, deadline);
    if (n == 0) return false;
    received.append(buffer, n);
  }
  return received.compare(0, 5, "HTTP/") == 0;
}

}  // namespace

std::optional<ProbeUrl> SplitProbeUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, schemeEnd));
  ProbeUrl parts;
  if (scheme == "https") {
    parts.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  const std::size_t authorityStart = schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // User information never goes on the wire.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (parts.host.empty() || parts.host.size() >= kHostBuffer) return std::nullopt;

  parts.port = parts.https ? 443 : 80;
  if (!portText.empty()) {
    // Allowing at most five digits keeps std::stoul from overflowing; 0 and values above 65535 are
    // then turned away.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const unsigned long port = std::stoul(portText);
    if (port == 0 || port > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(port);
  }

  // Path and query; a fragment stays with the client.
  std::string target = url.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  if (target.empty()) target = "/";
  if (target[0] == '?') target.insert(0, "/");
  if (target.size() >= kPathBuffer) return std::nullopt;
  // Control characters and spaces would break the request line.
  for (unsigned char c : target + parts.host)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  parts.target = std::move(target);
  return parts;
}

std::int32_t ProbeDelay(std::uint16_t socksPort, const std::string& url, std::uint32_t phaseMs) {
  const auto parts = SplitProbeUrl(url);
  if (!parts) return -1;
  const auto phase = std::chrono::milliseconds(phaseMs);

  const auto start = Clock::now();
  // Connecting, the SOCKS5 handshake and TLS share this one deadline. The send and the header read
  // each get a fresh phase.
  auto deadline = start + phase;
  auto channel = probe::ConnectLoopback(socksPort, deadline);
  if (!channel || !SocksConnect(*channel, *parts, deadline)) return -1;
  if (parts->https && !channel->StartTls(parts->host, deadline)) return -1;

  const std::string request = "HEAD " + parts->target + " HTTP/1.1\r\nHost: " + HostHeader(*parts) +
                              "\r\nUser-Agent: Corvane/1.0\r\nConnection: close\r\n\r\n";
  if (!channel->SendAll(request.data(), request.size(), Clock::now() + phase)) return -1;
  if (!ReadResponseHeaders(*channel, Clock::now() + phase)) return -1;
  const auto end = Clock::now();

  // The result is whole milliseconds, rounded down. For example, 900 microseconds gives 0, which
  // is reported as -1. Larger values are capped at INT32_MAX.
  const auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000;
  return ms > 0 ? static_cast<std::int32_t>(std::min<long long>(ms, INT32_MAX)) : -1;
}

}  // namespace corvane
