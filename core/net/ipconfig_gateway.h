#pragma once
// The gateway search over ipconfig's output, in linear time.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::net {

// Capture 1 of the first match of
//   Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})
// (ECMAScript, case-sensitive), or nothing when the text has no match.
std::optional<std::string> FindIpconfigGateway(std::string_view text);

}  // namespace corvane::net
