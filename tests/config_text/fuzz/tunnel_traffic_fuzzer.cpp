// The tunnel-mode statistics parser on arbitrary output: values are never negative.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/stats/stats_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const corvane::TrafficTotals totals = corvane::ParseTunnelTraffic(output);
  if (totals.uplink < 0 || totals.downlink < 0) std::abort();
  return 0;
}
