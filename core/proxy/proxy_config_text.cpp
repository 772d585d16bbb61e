#include "core/proxy/proxy_config_text.h"

#include <optional>

#include "core/text/insert.h"
#include "core/text/numbers.h"
#include "core/text/scanner.h"
#include "core/tunnel/endpoint_discovery.h"

namespace corvane {
namespace {

using text::CaptureIn;
using text::Field;
using text::Value;

constexpr std::size_t npos = std::string::npos;

constexpr std::string_view kStatsMember = "\n  \"stats\": {},";
constexpr std::string_view kPolicyMember =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";

constexpr Field kPort{"\"port\"", Value::kDigits};

std::string ApiMemberBody(std::uint16_t port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

// One port pass: every match of `field` whose number is a taken port gets a free one.
std::optional<std::string> MovePorts(const std::string& text, const Field& field, const PortQuestions& ports,
                                     bool& changed) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto found = text::FindField(text, field); found; found = text::FindField(text, field, found->match.end)) {
    const auto number = text::ReadInt32Digits(found->capture.of(text));
    if (!number) return std::nullopt;
    if (*number < 1 || *number > 65535 || ports.isPortFree(*number)) continue;
    const std::uint16_t replacement = ports.findFreePort();
    if (replacement == 0) continue;
    out.append(text, copied, found->capture.begin - copied);
    out += std::to_string(replacement);
    copied = found->capture.end;
    changed = true;
  }
  out.append(text, copied, npos);
  return out;
}

// Position after the "log" member's value and the white space after it, or nothing.
std::optional<std::size_t> AfterLogMember(std::string_view text) {
  // "log"\s*:\s*\{
  static constexpr Field kLog{"\"log\"", Value::kOpenBrace};
  const auto found = text::FindField(text, kLog);
  if (!found) return std::nullopt;
  int depth = 1;
  bool inString = false;
  std::size_t i = found->match.end;
  for (; i < text.size() && depth > 0; ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && c == '{') {
      ++depth;
    } else if (!inString && c == '}') {
      --depth;
    }
  }
  if (depth > 0) return std::nullopt;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

}  // namespace

bool IsBalancedJson(std::string_view text) {
  bool escaped = false;
  bool inString = false;
  long braces = 0;
  long brackets = 0;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (braces < 0 || brackets < 0) return false;
  }
  return braces == 0 && brackets == 0 && !inString;
}

std::uint16_t SocksPortOf(std::string_view text) {
  static constexpr Field kInProxyTag{"\"tag\"", Value::kOneOf, {"in_proxy"}};
  static constexpr Field kSocksProtocol{"\"protocol\"", Value::kOneOf, {"socks"}};
  static constexpr Field kInbounds{"\"inbounds\""};
  // "tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+)
  // "protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+)
  // "inbounds"[\s\S]*?"port"\s*:\s*(\d+)
  for (const Field* head : {&kInProxyTag, &kSocksProtocol, &kInbounds}) {
    const auto found = text::FindPair(text, *head, kPort, std::nullopt, CaptureIn::kSecond);
    if (!found) continue;
    // A number beyond 65535 names no port: that rung counts as not matching.
    if (const auto port = text::ReadPort(found->capture.of(text))) return *port;
  }
  return kDefaultSocksPort;
}

PortMove MoveTakenPorts(std::string& text, const PortQuestions& ports) {
  // "port"\s*:\s*(\d+)   then   127\.0\.0\.1\s*:\s*(\d+)
  static constexpr Field kLoopbackPort{"127.0.0.1", Value::kDigits};
  bool changed = false;
  auto first = MovePorts(text, kPort, ports, changed);
  if (!first) return PortMove::kAbandoned;
  auto second = MovePorts(*first, kLoopbackPort, ports, changed);
  if (!second) return PortMove::kAbandoned;
  if (!changed) return PortMove::kUnchanged;
  text = std::move(*second);
  return PortMove::kChanged;
}

bool AddStatsMembers(std::string& text) {
  const std::size_t brace = text.find('{');
  if (brace == npos) return false;
  bool changed = false;
  if (text::FindText(text, "\"stats\"") == npos) {
    text::InsertMember(text, brace + 1, kStatsMember);
    changed = true;
  }
  if (text::FindText(text, "\"policy\"") == npos) {
    text::InsertMember(text, brace + 1, kPolicyMember);
    changed = true;
  }
  return changed;
}

bool HasApiMember(std::string_view text) {
  // "api"\s*:\s*
  static constexpr Field kApi{"\"api\"", Value::kColon};
  return text::FindField(text, kApi).has_value();
}

std::uint16_t ChooseApiPort(const PortQuestions& ports) {
  if (ports.isPortFree(kDefaultApiPort)) return kDefaultApiPort;
  const std::uint16_t port = ports.findFreePort();
  return port != 0 ? port : kDefaultApiPort;
}

bool InsertApiMember(std::string& text, std::uint16_t port) {
  if (const auto at = AfterLogMember(text)) {
    text.insert(*at, "," + ApiMemberBody(port));
    return true;
  }
  const std::size_t brace = text.find('{');
  if (brace == npos) return false;
  text::InsertMember(text, brace + 1, ApiMemberBody(port) + ",");
  return true;
}

std::optional<std::string> ApiAddressFromText(std::string_view text) {
  // "api"\s*:\s*\{([\s\S]*?)\}   (case-insensitive)
  static constexpr Field kApiObject{"\"api\"", Value::kOpenBrace, {}, true};
  const auto member = text::FindFieldUpTo(text, kApiObject, '}');
  if (!member) return std::nullopt;
  const std::string_view body = member->capture.of(text);

  // "listen"\s*:\s*"([^"]+)"
  static constexpr Field kListen{"\"listen\"", Value::kQuoted};
  if (const auto listen = text::FindField(body, kListen)) return std::string(listen->capture.of(body));

  // "address"\s*:\s*"([^"]+)"   and   "port"\s*:\s*(\d+)
  static constexpr Field kAddress{"\"address\"", Value::kQuoted};
  std::string address;
  std::string port;
  if (const auto found = text::FindField(body, kAddress)) address = std::string(found->capture.of(body));
  if (const auto found = text::FindField(body, kPort)) port = std::string(found->capture.of(body));
  if (address.empty() && port.empty()) return std::nullopt;
  if (address.empty()) return "127.0.0.1:" + port;
  if (port.empty() || address.find(':') != npos) return address;
  return address + ":" + port;
}

}  // namespace corvane
