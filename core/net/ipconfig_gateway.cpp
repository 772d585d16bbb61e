#include "core/net/ipconfig_gateway.h"

#include <cstddef>

namespace corvane::net {
namespace {

constexpr std::string_view kLabel = "Default Gateway";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches ":[\s]+(\d{1,3}\.){3}\d{1,3}" at `colon`. Neither repetition can give anything
// back: a digit is no space and a dot is no digit, so each run is taken whole.
std::optional<std::string> MatchAfterColon(std::string_view text, std::size_t colon) {
  std::size_t i = colon + 1;
  const std::size_t spaceStart = i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == spaceStart) return std::nullopt;
  const std::size_t start = i;
  for (int part = 0; part < 4; ++part) {
    std::size_t digits = 0;
    while (digits < 3 && i < text.size() && IsDigit(text[i])) {
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (part < 3) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  return std::string(text.substr(start, i - start));
}

}  // namespace

std::optional<std::string> FindIpconfigGateway(std::string_view text) {
  // "[^:]*:" always reaches the first colon after the label. Labels that share a colon
  // share its outcome, which is worked out once: the search stays linear.
  std::size_t colon = std::string_view::npos;
  std::optional<std::string> colonResult;
  bool colonTried = false;
  for (std::size_t at = text.find(kLabel); at != std::string_view::npos;
       at = text.find(kLabel, at + 1)) {
    const std::size_t from = at + kLabel.size();
    if (!colonTried || colon < from) {
      colon = text.find(':', from);
      if (colon == std::string_view::npos) return std::nullopt;
      colonResult = MatchAfterColon(text, colon);
      colonTried = true;
    }
    if (colonResult) return colonResult;
  }
  return std::nullopt;
}

}  // namespace corvane::net
