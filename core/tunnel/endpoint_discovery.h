#pragma once
// The VPN server's address and Xray's local SOCKS port, read from the configuration text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/address_text.h"
#include "core/text/comments.h"
#include "core/text/line_sink.h"

namespace corvane {

inline constexpr std::uint16_t kDefaultSocksPort = 10807;

// A text that can stand in a rule or a route as a host: not empty, and no backslash or double
// quote (no host name has one, and written into JSON they would break it).
bool IsUsableHost(std::string_view host);

// The server host of the first outbound that names a usable (non-loopback) one; empty when
// none does. Progress lines go to `err`.
std::string FindServerAddress(std::string_view config,
                              const text::LineSink& err = text::WriteStandardError);

// The same, on a text already read without its comments.
std::string FindServerAddress(const text::CommentFree& config, const text::LineSink& err = text::WriteStandardError);

// The port of the SOCKS inbound, read from the object the matching rung identified, or 10807.
// Progress lines go to `err`.
std::uint16_t FindSocksPort(std::string_view config,
                            const text::LineSink& err = text::WriteStandardError);

// An address value reduced to its host: "[v6]:port" -> v6, "host:port" -> host.
std::string ReduceToHost(std::string_view value);

}  // namespace corvane
