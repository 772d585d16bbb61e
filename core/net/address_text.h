#pragma once
// Address text: the loose shape test the configuration rewriting uses, and the strict check
// every address passes before it enters a command line.
#include <string>
#include <string_view>

namespace corvane {

// Four dot-separated groups of one to three digits (999.1.1.1 passes).
bool LooksLikeIPv4(std::string_view text);

// An IPv6 address literal without brackets: up to eight groups of one to four hex digits,
// at most one "::", optionally ending in an IPv4 address (2001:db8::5, ::ffff:192.0.2.1).
bool LooksLikeIPv6(std::string_view text);

// `text` when it is four decimal groups of one to three digits, each at most 255 and without a
// leading zero; empty for anything else. Only its result reaches a command line.
std::string CheckedIPv4(std::string_view text);

}  // namespace corvane
