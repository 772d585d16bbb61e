/*
 * Turns one optional totals sample into the bytes moved since the previous sample, with each
 * difference held at 0 or above.
 */
#include "core/stats/traffic_step.h"

namespace corvane {

namespace {

std::int64_t Since(std::int64_t previous, std::int64_t now) {
  if (now < 0) return 0;
  if (previous < 0) previous = 0;
  // A counter that fell, say to 500 after 800, started again, so all 500 count as new.
  return now >= previous ? now - previous : now;
}

}  // namespace

TrafficStep NextTrafficStep(const TrafficTotals& previous, const std::optional<TrafficTotals>& sample) {
  TrafficStep step;
  if (!sample) {
    step.totals = previous;
    return step;
  }
  step.totals = *sample;
  step.since.uplink = Since(previous.uplink, sample->uplink);
  step.since.downlink = Since(previous.downlink, sample->downlink);
  return step;
}

}  // namespace corvane
