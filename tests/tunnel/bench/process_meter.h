#pragma once
// What the bench reads about the session's process: CPU seconds of this process and of the
// stand-ins it started, and its resident memory.
#include <cstdint>

namespace corvane::bench {

// CPU seconds (user + kernel) of this process, of its children that ended and were collected,
// and of the world's stand-ins still running.
double SessionCpuSeconds();
// Resident memory of this process, bytes.
std::uint64_t ResidentBytes();

}  // namespace corvane::bench
