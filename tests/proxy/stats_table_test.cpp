// Proxy mode's statistics: the text "api statsquery" prints, as the totals a poll stores.
#include <gtest/gtest.h>

#include "core/stats/stats_parsers.h"

namespace corvane {
namespace {

// Each text goes both to IsStatsAnswer and through parse-then-sum. Totals are checked even where
// the answer is false, because a cut-off answer still parses: its one complete uplink of 11 gives
// up 11.
TEST(ProxyStatistics, EdgeCasesAsTotals) {
  const struct {
    const char* what;
    std::string output;
    bool answer;  // a whole answer: the poll stores these totals; else the last ones stay
    std::int64_t up;
    std::int64_t down;
  } cases[] = {
      {"three entries, each a name line, a value line and a brace line; the inbound's bytes are the outbound's",
       "{\n\"stat\": [\n{\n\"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n\"value\": 120\n},\n"
       "{\n\"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n\"value\": 80\n},\n"
       "{\n\"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n\"value\": 300\n}\n]\n}\n",
       true, 80, 300},
      {"a missing value line stores 0",
       "{\"stat\": [\n{\n\"name\": \"outbound>>>proxy>>>traffic>>>downlink\"\n}\n{\n"
       "\"name\": \"outbound>>>direct>>>traffic>>>uplink\",\n\"value\": 5\n}\n]}\n",
       true, 5, 0},
      {"a repeated name: the later value counts",
       "{\"stat\": [\n{\n\"name\": \"outbound>>>p>>>traffic>>>uplink\",\n\"value\": 5\n}\n{\n"
       "\"name\": \"outbound>>>p>>>traffic>>>uplink\",\n\"value\": 7\n}\n]}\n",
       true, 7, 0},
      {"a quoted value reads 0", "{\"stat\": [\n{\n\"name\": \"outbound>>>p>>>traffic>>>downlink\",\n\"value\": \"123\"\n}\n]}\n",
       true, 0, 0},
      {"the statistics inbound's own queries never count",
       "{\"stat\": [\n{\n\"name\": \"inbound>>>api>>>traffic>>>uplink\",\n\"value\": 900\n}\n{\n"
       "\"name\": \"inbound>>>api>>>traffic>>>downlink\",\n\"value\": 4000\n}\n]}\n",
       true, 0, 0},
      {"other counters are ignored", "{\"stat\": [\n{\n\"name\": \"user>>>a@b>>>online\",\n\"value\": 4\n}\n]}\n", true, 0, 0},
      {"an error message is no answer", "failed to dial 127.0.0.1:10085: connection refused\n", false, 0, 0},
      {"an answer cut off by the time limit is none",
       "{\n    \"stat\": [\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
       "            \"value\": 11\n        },\n",
       false, 11, 0},
      {"the stand-in's own layout",
       "{\n    \"stat\": [\n        {\n            \"name\": \"inbound>>>socks-in>>>traffic>>>uplink\",\n"
       "            \"value\": 11\n        },\n        {\n            \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
       "            \"value\": 11\n        },\n        {\n            \"name\": \"outbound>>>direct>>>traffic>>>uplink\"\n"
       "        }\n    ]\n}\n",
       true, 11, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStatsAnswer(c.output), c.answer) << c.what;
    // Parsing runs on any text. The error line yields no entries and so totals of 0.
    const TrafficTotals totals = SumSessionTraffic(ParseStatsQueryLines(c.output));
    EXPECT_EQ(totals.uplink, c.up) << c.what;
    EXPECT_EQ(totals.downlink, c.down) << c.what;
  }
}

}  // namespace
}  // namespace corvane
