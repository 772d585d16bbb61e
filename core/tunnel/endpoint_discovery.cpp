#include "core/tunnel/endpoint_discovery.h"

#include <algorithm>
#include <optional>

#include "core/text/comments.h"
#include "core/text/numbers.h"
#include "core/text/scanner.h"
#include "core/text/socks_inbound.h"

namespace corvane {
namespace {

using text::CaptureIn;
using text::Field;
using text::Value;

struct Rung {
  Field first;
  Field second;
  std::optional<std::size_t> maxGap;
  CaptureIn capture;
};

constexpr Field kAddress{"\"address\"", Value::kQuoted};

// The server address ladder, each rung searched only when the ones before gave nothing usable.
constexpr Rung kServerRungs[] = {
    // "outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)"
    {{"\"outbounds\""}, kAddress, 2000, CaptureIn::kSecond},
    // "protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {{"\"protocol\"", Value::kOneOf, {"vless", "vmess", "trojan", "shadowsocks", "hysteria"}},
     kAddress, 1000, CaptureIn::kSecond},
    // "vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {{"\"vnext\""}, kAddress, 1000, CaptureIn::kSecond},
    // "servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {{"\"servers\""}, kAddress, 1000, CaptureIn::kSecond},
    // "protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)"
    {{"\"protocol\"", Value::kOneOf, {"wireguard"}}, {"\"endpoint\"", Value::kQuoted}, 2000,
     CaptureIn::kSecond},
};

struct SocksLine {
  text::SocksRung rung;
  const char* line;
};

// The ladder's rungs in order, each reading the port of the inbound it identified.
const SocksLine kSocksRungs[] = {
    {{text::SocksRungKind::kTag, {"in_proxy", "socks-in", "socks"}}, "VPN Service: Found tagged SOCKS inbound on port "},
    {{text::SocksRungKind::kProtocolThenPort, {}, 500}, "VPN Service: Found SOCKS protocol on port "},
    {{text::SocksRungKind::kPortThenProtocol, {}, 300}, "VPN Service: Found SOCKS port (reverse search) "},
};

// `addresses` searches `config` for kAddress: the rungs that end in it share what it has read.
std::optional<std::string_view> Capture(std::string_view config, const Rung& rung, text::detail::FieldWalk& addresses) {
  const bool toAddress = rung.second.key == kAddress.key && rung.second.value == kAddress.value;
  const auto found = toAddress ? text::FindPair(config, rung.first, addresses, rung.maxGap, rung.capture)
                               : text::FindPair(config, rung.first, rung.second, rung.maxGap, rung.capture);
  if (!found) return std::nullopt;
  return found->capture.of(config);
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

bool IsUsableHost(std::string_view host) {
  return !host.empty() && host.find('\\') == std::string_view::npos && host.find('"') == std::string_view::npos;
}

std::string ReduceToHost(std::string_view value) {
  if (value.size() > 2 && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
  }
  const std::size_t colon = value.find(':');
  if (colon != std::string_view::npos && colon != 0 && value.find(':', colon + 1) == std::string_view::npos) {
    return std::string(value.substr(0, colon));
  }
  return std::string(value);
}

std::string FindServerAddress(std::string_view config, const text::LineSink& err) {
  // An old server left in a comment is not the server the core dials.
  return FindServerAddress(text::CommentFree(config), err);
}

std::string FindServerAddress(const text::CommentFree& read, const text::LineSink& err) {
  text::detail::FieldWalk addresses(read.text(), kAddress);
  for (const Rung& rung : kServerRungs) {
    const auto value = Capture(read.text(), rung, addresses);
    if (!value) continue;
    std::string host = ReduceToHost(*value);
    // An empty host ("[]:443"), or one cut at an escaped quote ("h\"q" reads as h\), is no
    // more usable than a loopback one.
    if (!IsUsableHost(host) || IsLoopbackHost(host)) continue;
    err("VPN Service: Extracted server address: " + host);
    return host;
  }
  err("VPN Service: WARNING - Could not extract server address from config");
  return {};
}

std::uint16_t FindSocksPort(std::string_view config, const text::LineSink& err) {
  err("VPN Service: Analyzing config to find SOCKS port...");
  std::uint16_t port = kDefaultSocksPort;
  std::string line = "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port ";
  static const std::vector<text::SocksRung> rungs = [] {
    std::vector<text::SocksRung> all;
    for (const SocksLine& socks : kSocksRungs) all.push_back(socks.rung);
    return all;
  }();
  const auto answers = text::SocksPortDigits(config, rungs);
  for (std::size_t r = 0; r < rungs.size(); ++r) {
    const SocksLine& socks = kSocksRungs[r];
    if (!answers[r]) continue;
    // A number beyond 65535 names no port: the rung counts as not matching.
    const auto read = text::ReadPort(answers[r]->of(config));
    if (!read) continue;
    port = *read;
    line = socks.line;
    break;
  }
  err(line + std::to_string(port));
  err("VPN Service: Xray SOCKS port detected as " + std::to_string(port));
  return port;
}

}  // namespace corvane
