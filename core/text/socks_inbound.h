#pragma once
// The ladders that find Xray's local SOCKS port. Each rung identifies an object (an inbound) by
// its "tag" or "protocol" member and reads the "port" member of that same object: a key of
// another object never counts, whichever order the members are written in.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text/scanner.h"

namespace corvane::text {

enum class SocksRungKind {
  kTag,               // "tag" in `tags`; the object's port after the tag, else the nearest before it
  kProtocolThenPort,  // "protocol": "socks", then the object's next port within maxGap
  kPortThenProtocol,  // the object's port, then its "protocol": "socks" within maxGap
  kProtocolObject,    // "protocol": "socks"; the object's port after it, else the nearest before it
  kInboundsElement,   // an element of an "inbounds" array with a port, declaring no protocol but socks
};

struct SocksRung {
  SocksRungKind kind;
  std::array<std::string_view, 3> tags = {};  // kTag: the tag values, unused ones empty
  std::optional<std::size_t> maxGap = {};      // characters allowed between the two members
};

// For each rung, the digits of its first match (the object whose identifying member comes
// first in the text), or nothing. One pass over the text answers all rungs; comments are not
// read. The spans are positions of `text` itself.
std::vector<std::optional<Span>> SocksPortDigits(std::string_view text, const std::vector<SocksRung>& rungs);

}  // namespace corvane::text
