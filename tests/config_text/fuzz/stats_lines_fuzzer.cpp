// The proxy-mode statistics parser on arbitrary output: every counter name is non-empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/stats/stats_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const auto counters = corvane::ParseStatsQueryLines(output);
  for (const auto& [name, value] : counters) {
    if (name.empty()) std::abort();
  }
  corvane::SumSessionTraffic(counters);
  return 0;
}
