#pragma once
// Questions about loopback TCP ports, asked by binding a socket to 127.0.0.1.
#include <cstdint>

namespace corvane {

// True when a TCP socket could be bound to 127.0.0.1:port just now (no socket option set).
bool IsPortFree(std::int32_t port);
// A port the system assigns on 127.0.0.1, released again before it is returned; 0 on failure.
std::uint16_t FindFreePort();

}  // namespace corvane
