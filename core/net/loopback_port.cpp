#include "core/net/loopback_port.h"

#include <chrono>

#include "core/proxy/probe_channel.h"

namespace corvane {

// A non-blocking connect given up at the limit: Windows answers a refused loopback connect
// only after its SYN retries (about two seconds).
bool LoopbackPortAccepts(std::uint16_t port, std::uint32_t waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  return probe::ConnectLoopback(port, deadline) != nullptr;
}

}  // namespace corvane
