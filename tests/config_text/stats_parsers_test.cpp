#include "core/stats/stats_parsers.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

using Counters = std::map<std::string, std::int64_t>;

TEST(ParseStatsQueryLines, ThreeEntryExampleAndItsSums) {
  const std::string output =
      "{\n  \"stat\": [\n    {\n      \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n      \"value\": 120\n    },\n"
      "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n      \"value\": 80\n    },\n"
      "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": 300\n    }\n  ]\n}\n";
  const Counters counters = ParseStatsQueryLines(output);
  EXPECT_EQ(counters, (Counters{{"inbound>>>socks>>>traffic>>>uplink", 120},
                                {"outbound>>>proxy>>>traffic>>>uplink", 80},
                                {"outbound>>>proxy>>>traffic>>>downlink", 300}}));
  const TrafficTotals totals = SumProxyTraffic(counters);
  EXPECT_EQ(totals.uplink, 200);
  EXPECT_EQ(totals.downlink, 300);
}

TEST(ParseStatsQueryLines, LineRules) {
  const std::pair<std::string, Counters> cases[] = {
      // Xray leaves zero values out: the "}" line stores 0.
      {"{\n\"name\": \"a>>>uplink\",\n}\n", {{"a>>>uplink", 0}}},
      // A later entry of the same name wins.
      {"{\n\"name\": \"a\",\n\"value\": 5\n},\n{\n\"name\": \"a\",\n\"value\": 7\n}", {{"a", 7}}},
      // A quoted value reads 0; so does one beyond 64 bits.
      {"\"name\": \"q\"\n\"value\": \"123\"\n}", {{"q", 0}}},
      {"\"name\": \"big\"\n\"value\": 9223372036854775808\n}", {{"big", 0}}},
      {"\"name\": \"max\"\n\"value\": 9223372036854775807,\n}", {{"max", std::numeric_limits<std::int64_t>::max()}}},
      {"\"name\": \"neg\"\n\"value\":  -4 ,x\n}", {{"neg", -4}}},
      // Name, value and store on one line; carriage returns left in the line do not matter.
      {"{\"name\": \"one\", \"value\": 9}\r\n", {{"one", 9}}},
      // No store without a name; a name line without its quotes changes nothing.
      {"\"value\": 3\n}\n\"name\": broken\n}", {}},
      {"", {}},
      {"failed to dial 127.0.0.1:10085: connection refused\n", {}},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(ParseStatsQueryLines(output), expected) << output;
}

TEST(SumProxyTraffic, UplinkWinsAndSumsSaturate) {
  const Counters counters = {{"uplink-and-downlink", 5},
                             {"x>>>downlink", 7},
                             {"other", 100},
                             {"big>>>uplink", std::numeric_limits<std::int64_t>::max()},
                             {"more>>>uplink", 1}};
  const TrafficTotals totals = SumProxyTraffic(counters);
  EXPECT_EQ(totals.uplink, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(totals.downlink, 7);
}

TEST(ParseTunnelTraffic, OnlyTheProxyOutboundCounts) {
  const std::string output = R"({
  "stat": [
    {"name": "inbound>>>socks>>>traffic>>>uplink", "value": 1000},
    {"name": "outbound>>>direct>>>traffic>>>uplink", "value": 2000},
    {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 30},
    {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": 40},
    {"name": "outbound>>>proxy>>>traffic>>>downlink"},
    {"value": 99},
    {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "5"},
    {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 99999999999999999999}
  ]
})";
  const TrafficTotals totals = ParseTunnelTraffic(output);
  EXPECT_EQ(totals.uplink, 30);
  EXPECT_EQ(totals.downlink, 40);
}

TEST(ParseTunnelTraffic, WithoutStatOrBracketEverythingIsZero) {
  for (const char* output : {"", "{}", "\"stat\"", "{\"stat\": {\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 1}}",
                             "{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 1}",
                             "rpc error: code = Unavailable"}) {
    const TrafficTotals totals = ParseTunnelTraffic(output);
    EXPECT_EQ(totals.uplink, 0) << output;
    EXPECT_EQ(totals.downlink, 0) << output;
  }
}

TEST(ParseTunnelTraffic, EntriesEqualTheirPatterns) {
  const std::regex name = testing::Ecma(R"re("name"\s*:\s*"([^"]+)")re");
  const std::regex value = testing::Ecma(R"re("value"\s*:\s*(\d+))re");
  testing::TextGenerator generator(3);
  for (int i = 0; i < 2000; ++i) {
    const std::string output = "{\"stat\": [" + generator.Next({"\"name\"", "\"value\""},
                                                                {"\"outbound>>>proxy>>>traffic>>>uplink\"",
                                                                 "\"outbound>>>proxy>>>traffic>>>downlink\"", "12", "{", "}"},
                                                                20);
    TrafficTotals expected;
    const std::size_t open = output.find('[', output.find("\"stat\""));
    for (std::size_t from = open + 1;;) {
      const std::size_t a = output.find('{', from);
      if (a == std::string::npos) break;
      const std::size_t b = output.find('}', a);
      if (b == std::string::npos) break;
      from = b + 1;
      const std::string entry = output.substr(a, b - a + 1);
      const std::string n = testing::RegexGroup(entry, name).value_or("");
      const std::string v = testing::RegexGroup(entry, value).value_or("0");
      const std::int64_t number = v.size() > 18 ? 0 : std::stoll(v);
      if (n.find("outbound>>>proxy>>>traffic>>>uplink") != std::string::npos) {
        expected.uplink += number;
      } else if (n.find("outbound>>>proxy>>>traffic>>>downlink") != std::string::npos) {
        expected.downlink += number;
      }
    }
    const TrafficTotals actual = ParseTunnelTraffic(output);
    ASSERT_EQ(actual.uplink, expected.uplink) << ::testing::PrintToString(output);
    ASSERT_EQ(actual.downlink, expected.downlink) << ::testing::PrintToString(output);
  }
}

}  // namespace
}  // namespace corvane
