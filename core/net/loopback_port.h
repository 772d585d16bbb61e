#pragma once
// Is a local program already serving a loopback TCP port? Asked by connecting to it.
#include <cstdint>

namespace corvane {

// True when a connection to 127.0.0.1:port is accepted within `waitMs`; the connection is
// closed again at once. A refused or unanswered attempt, or any failure, is false.
bool LoopbackPortAccepts(std::uint16_t port, std::uint32_t waitMs);

}  // namespace corvane
