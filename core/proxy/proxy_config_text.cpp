#include "core/proxy/proxy_config_text.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/stats/stats_policy.h"
#include "core/text/insert.h"
#include "core/text/numbers.h"
#include "core/text/scanner.h"
#include "core/text/socks_inbound.h"
#include "core/text/structure.h"
#include "core/tunnel/endpoint_discovery.h"

namespace corvane {
namespace {

using text::Field;
using text::Value;

constexpr std::size_t npos = std::string::npos;

constexpr std::string_view kStatsMember = "\n  \"stats\": {},";
constexpr std::string_view kPolicyMember =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";


std::string ApiMemberBody(std::uint16_t port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

// The digits of every inbound's own "port" member: the local listeners. An outbound's server
// port, or a port inside an inbound's settings, is not one of them.
class InboundPorts {
 public:
  explicit InboundPorts(std::string_view text) : text_(text) {}
  void Open(std::vector<text::Frame>&) {}
  void Close(std::vector<text::Frame>&, std::size_t) {}
  void OnMember(std::vector<text::Frame>& stack, const text::Member& member) {
    if (member.key.of(text_) != "port" || !text::InTopLevelArrayElement(text_, stack, "inbounds")) return;
    const text::Span digits = text::DigitsAt(text_, member.value);
    if (digits.size() > 0) found.push_back(digits);
  }

  std::string_view text_;
  std::vector<text::Span> found;
};

// Asks about the numbers of one port pass in order: the new port of each (0: it stays), or
// nothing when a number does not fit in 32 bits.
bool AskAbout(std::string_view text, const std::vector<text::Span>& numbers, const PortQuestions& ports,
              std::vector<std::uint16_t>& moved) {
  moved.assign(numbers.size(), 0);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto number = text::ReadInt32Digits(numbers[i].of(text));
    if (!number) return false;
    if (*number < 1 || *number > 65535 || ports.isPortFree(*number)) continue;
    moved[i] = ports.findFreePort();
  }
  return true;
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
  // Each rung reads the port of the inbound it identified: the one tagged "in_proxy", the one
  // whose protocol is socks, else the first inbound that declares no other protocol.
  static const std::vector<text::SocksRung> rungs = {
      {text::SocksRungKind::kTag, {"in_proxy"}},
      {text::SocksRungKind::kProtocolObject},
      {text::SocksRungKind::kInboundsElement},
  };
  for (const auto& digits : text::SocksPortDigits(text, rungs)) {
    if (!digits) continue;
    // A number beyond 65535 names no port: that rung counts as not matching.
    if (const auto port = text::ReadPort(digits->of(text))) return *port;
  }
  return kDefaultSocksPort;
}

PortMove MoveTakenPorts(std::string& text, const PortQuestions& ports) {
  // The inbounds' "port" members, then 127\.0\.0\.1\s*:\s*(\d+). A moved port's digits cannot
  // take part in a loopback form, so both passes read the text as given; the two sorted lists
  // of changes are then merged into one copy.
  InboundPorts inbound(text);
  text::WalkMembers(text, inbound);
  std::vector<text::Span> loopback;
  static constexpr Field kLoopbackPort{"127.0.0.1", Value::kDigits};
  text::ForEachField(text, kLoopbackPort, [&](const text::Found& found) {
    loopback.push_back(found.capture);
    return true;
  });
  std::vector<std::uint16_t> inboundMoves;
  std::vector<std::uint16_t> loopbackMoves;
  if (!AskAbout(text, inbound.found, ports, inboundMoves)) return PortMove::kAbandoned;
  if (!AskAbout(text, loopback, ports, loopbackMoves)) return PortMove::kAbandoned;
  const auto moves = [](const std::vector<std::uint16_t>& list) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](std::uint16_t p) { return p != 0; }));
  };
  const std::size_t changes = moves(inboundMoves) + moves(loopbackMoves);
  if (changes == 0) return PortMove::kUnchanged;

  // Visits the changes in text order: f(digits, new port).
  const auto forEachChange = [&](const auto& f) {
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < inbound.found.size() || b < loopback.size()) {
      const bool fromInbound =
          b >= loopback.size() || (a < inbound.found.size() && inbound.found[a].begin < loopback[b].begin);
      const text::Span digits = fromInbound ? inbound.found[a] : loopback[b];
      const std::uint16_t port = fromInbound ? inboundMoves[a++] : loopbackMoves[b++];
      if (port != 0) f(digits, std::to_string(port));
    }
  };
  bool grows = false;
  forEachChange([&](text::Span digits, const std::string& port) { grows = grows || port.size() > digits.size(); });

  if (!grows) {
    // No number gets longer (a five-digit port for a five-digit port, as usual): the text is
    // edited where it lies, writing never ahead of reading, instead of copied into fresh pages.
    std::size_t write = 0;
    std::size_t read = 0;
    const auto keep = [&](std::size_t upTo) {
      if (write != read) std::char_traits<char>::move(&text[write], &text[read], upTo - read);
      write += upTo - read;
      read = upTo;
    };
    forEachChange([&](text::Span digits, const std::string& port) {
      keep(digits.begin);
      std::char_traits<char>::copy(&text[write], port.data(), port.size());
      write += port.size();
      read = digits.end;
    });
    keep(text.size());
    text.resize(write);
    return PortMove::kChanged;
  }

  std::string out;
  out.reserve(text.size() + 5 * changes);
  std::size_t copied = 0;
  forEachChange([&](text::Span digits, const std::string& port) {
    out.append(text, copied, digits.begin - copied);
    out += port;
    copied = digits.end;
  });
  out.append(text, copied, npos);
  text.swap(out);
  return PortMove::kChanged;
}

bool AddStatsMembers(std::string& text) {
  const std::size_t brace = text.find('{');
  if (brace == npos) return false;
  const unsigned present = text::FindQuotedWords(text, {"\"stats\"", "\"policy\""});
  const bool hasStats = (present & 1u) != 0;
  const bool hasPolicy = (present & 2u) != 0;
  text::TextEdits edits;
  if (hasPolicy) {
    // A policy of the user's own still has to switch the outbound counters on.
    PolicyReader policy(text);
    text::WalkMembers(text, policy);
    policy.AddMissingKeys(edits);
  }
  std::string top;
  if (!hasPolicy) top += kPolicyMember;
  if (!hasStats) top += kStatsMember;
  if (!top.empty()) edits.InsertMember(text, brace + 1, top);
  if (edits.empty()) return false;
  // Room for the API member that usually follows.
  text = edits.Apply(text, 512);
  return true;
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
    text::InsertAt(text, *at, "," + ApiMemberBody(port));
    return true;
  }
  const std::size_t brace = text.find('{');
  if (brace == npos) return false;
  text::InsertMember(text, brace + 1, ApiMemberBody(port) + ",");
  return true;
}

}  // namespace corvane
