// Proxy mode's statistics: the text "api statsquery" prints, as the totals a poll stores.
#include <gtest/gtest.h>

#include "core/stats/stats_parsers.h"

namespace corvane {
namespace {

TEST(ProxyStatistics, EdgeCasesAsTotals) {
  const struct {
    const char* what;
    std::string output;
    std::int64_t up;
    std::int64_t down;
  } cases[] = {
      {"three entries, each a name line, a value line and a brace line",
       "{\n\"stat\": [\n{\n\"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n\"value\": 120\n},\n"
       "{\n\"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n\"value\": 80\n},\n"
       "{\n\"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n\"value\": 300\n}\n]\n}\n",
       200, 300},
      {"a missing value line stores 0", "{\n\"name\": \"x>>>downlink\"\n}\n{\n\"name\": \"y>>>uplink\",\n\"value\": 5\n}\n",
       5, 0},
      {"a repeated name: the later value counts",
       "{\n\"name\": \"a>>>uplink\",\n\"value\": 5\n}\n{\n\"name\": \"a>>>uplink\",\n\"value\": 7\n}\n", 7, 0},
      {"a quoted value reads 0", "{\n\"name\": \"q>>>downlink\",\n\"value\": \"123\"\n}\n", 0, 0},
      {"uplink and downlink in one name count as uplink",
       "{\n\"name\": \"odd>>>uplink>>>downlink\",\n\"value\": 9\n}\n", 9, 0},
      {"other counters are ignored", "{\n\"name\": \"user>>>a@b>>>online\",\n\"value\": 4\n}\n", 0, 0},
      {"an error message sets both to 0", "failed to dial 127.0.0.1:10085: connection refused\n", 0, 0},
      {"the stand-in's own layout",
       "{\n    \"stat\": [\n        {\n            \"name\": \"inbound>>>socks-in>>>traffic>>>uplink\",\n"
       "            \"value\": 11\n        },\n        {\n            \"name\": \"outbound>>>direct>>>traffic>>>uplink\"\n"
       "        }\n    ]\n}\n",
       11, 0},
  };
  for (const auto& c : cases) {
    const TrafficTotals totals = SumProxyTraffic(ParseStatsQueryLines(c.output));
    EXPECT_EQ(totals.uplink, c.up) << c.what;
    EXPECT_EQ(totals.downlink, c.down) << c.what;
  }
}

}  // namespace
}  // namespace corvane
