#include "core/tunnel/bypass_subnet.h"

#include <cstdint>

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

}  // namespace

std::optional<SubnetRoute> ParseBypassSubnet(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  SubnetRoute route;
  route.network = CheckedIPv4(entry.substr(0, slash));
  if (route.network.empty()) return std::nullopt;
  route.mask = "255.255.255.255";
  if (slash == std::string_view::npos) return route;
  const auto prefix = ReadPrefix(entry.substr(slash + 1));
  if (!prefix) return std::nullopt;
  if (*prefix == 8) route.mask = "255.0.0.0";
  if (*prefix == 16) route.mask = "255.255.0.0";
  if (*prefix == 24) route.mask = "255.255.255.0";
  return route;
}

}  // namespace corvane
