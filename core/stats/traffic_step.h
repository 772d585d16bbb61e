#pragma once
// One status sample turned into the bytes moved since the previous one.
#include <cstdint>
#include <optional>

#include "core/stats/stats_parsers.h"

namespace corvane {

struct TrafficStep {
  TrafficTotals since;   // bytes since the previous sample, never negative
  TrafficTotals totals;  // the totals this sample shows
};

// `sample` is nothing when the query failed: the previous totals stand and nothing moved. A
// total below the previous one means the counters began again from 0 (a new session or a new
// Xray): all of it is new.
TrafficStep NextTrafficStep(const TrafficTotals& previous, const std::optional<TrafficTotals>& sample);

}  // namespace corvane
