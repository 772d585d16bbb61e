// Samples of the totals as the status timer reads them, turned into bytes per sample.
#include "core/stats/traffic_step.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane {
namespace {

TEST(NextTrafficStep, NeverNegativeAndAFailedQueryKeepsTheLastSample) {
  const struct {
    const char* what;
    TrafficTotals previous;
    std::optional<TrafficTotals> sample;
    TrafficTotals since;
    TrafficTotals totals;
  } cases[] = {
      {"growth", {100, 1000}, TrafficTotals{150, 4000}, {50, 3000}, {150, 4000}},
      {"nothing moved", {100, 1000}, TrafficTotals{100, 1000}, {0, 0}, {100, 1000}},
      {"first sample of a session", {0, 0}, TrafficTotals{10, 20}, {10, 20}, {10, 20}},
      // Totals below the last ones: the counters began again from 0 (a new session).
      {"a new session's totals", {5000, 900000}, TrafficTotals{40, 700}, {40, 700}, {40, 700}},
      {"a new session at 0", {5000, 900000}, TrafficTotals{0, 0}, {0, 0}, {0, 0}},
      {"one direction drops", {5000, 900000}, TrafficTotals{5100, 10}, {100, 10}, {5100, 10}},
      // A failed query: the last totals stand and nothing moved, instead of a drop to 0.
      {"failed query", {5000, 900000}, std::nullopt, {0, 0}, {5000, 900000}},
      {"garbage totals", {0, 0}, TrafficTotals{-7, -1}, {0, 0}, {-7, -1}},
  };
  for (const auto& c : cases) {
    const TrafficStep step = NextTrafficStep(c.previous, c.sample);
    EXPECT_EQ(step.since.uplink, c.since.uplink) << c.what;
    EXPECT_EQ(step.since.downlink, c.since.downlink) << c.what;
    EXPECT_EQ(step.totals.uplink, c.totals.uplink) << c.what;
    EXPECT_EQ(step.totals.downlink, c.totals.downlink) << c.what;
  }
}

// A failed query between two good ones: the bytes of the gap show once, in the next sample.
TEST(NextTrafficStep, TheGapOfAFailedQueryShowsOnceAfterwards) {
  TrafficTotals shown{1000, 50000};
  std::int64_t sum = 0;
  for (const std::optional<TrafficTotals>& sample :
       {std::optional<TrafficTotals>(TrafficTotals{1000, 60000}), std::optional<TrafficTotals>(),
        std::optional<TrafficTotals>(), std::optional<TrafficTotals>(TrafficTotals{1000, 90000})}) {
    const TrafficStep step = NextTrafficStep(shown, sample);
    EXPECT_GE(step.since.downlink, 0);
    sum += step.since.downlink;
    shown = step.totals;
  }
  EXPECT_EQ(sum, 40000);
  EXPECT_EQ(shown.downlink, 90000);
}

}  // namespace
}  // namespace corvane
