#include "core/tunnel/bypass_subnet.h"

#include <cstdint>
#include <string>

#include "core/net/address_text.h"
#include "core/text/scanner.h"

namespace corvane {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading white space, an optional sign, digits; the rest is ignored. Nothing when no digit
// comes or the number leaves the signed 32-bit range.
std::optional<std::int64_t> ReadPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !text::IsDigit(text[i])) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size() && text::IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return value;
}

// A checked dotted address as its 32 bits.
std::uint32_t AddressBits(std::string_view dotted) {
  std::uint32_t bits = 0;
  std::uint32_t group = 0;
  for (const char c : dotted) {
    if (c == '.') {
      bits = bits << 8 | group;
      group = 0;
    } else {
      group = group * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return bits << 8 | group;
}

std::string Dotted(std::uint32_t bits) {
  return std::to_string(bits >> 24) + "." + std::to_string(bits >> 16 & 0xFF) + "." + std::to_string(bits >> 8 & 0xFF) +
         "." + std::to_string(bits & 0xFF);
}

}  // namespace

std::optional<SubnetRoute> ParseBypassSubnet(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  SubnetRoute route;
  route.network = CheckedIPv4(entry.substr(0, slash));
  if (route.network.empty()) return std::nullopt;
  route.mask = "255.255.255.255";
  if (slash == std::string_view::npos) return route;
  const auto prefix = ReadPrefix(entry.substr(slash + 1));
  if (!prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
  // The network as the route wants it: host bits written by the user ("10.1.2.3/24") cleared,
  // since a route whose destination has bits outside its mask is refused.
  const std::uint32_t mask = *prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - *prefix);
  route.network = Dotted(AddressBits(route.network) & mask);
  route.mask = Dotted(mask);
  return route;
}

}  // namespace corvane
