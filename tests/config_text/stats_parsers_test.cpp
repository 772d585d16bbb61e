/*
 * Tests the statistics readers. A line-based parser turns query output into a name-to-value map, a
 * classifier sorts counter names, sums of outbound traffic saturate, one check recognizes a
 * complete answer, and one parser goes straight from output to totals. The fixed cases pin edge
 * rules such as missing values, duplicates, overlong numbers and inbound counters. The last test
 * compares ParseTunnelTraffic with regex reference searches over 2000 generated texts.
 */
#include "core/stats/stats_parsers.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

using Counters = std::map<std::string, std::int64_t>;

// Pretty-printed output with one member per line, the layout the line parser reads. The expected
// totals take 80 and 300 from the outbound counters only.
TEST(ParseStatsQueryLines, ThreeEntryExampleAndItsSums) {
  const std::string output =
      "{\n  \"stat\": [\n    {\n      \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n      \"value\": 120\n    },\n"
      "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n      \"value\": 80\n    },\n"
      "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": 300\n    }\n  ]\n}\n";
  const Counters counters = ParseStatsQueryLines(output);
  EXPECT_EQ(counters, (Counters{{"inbound>>>socks>>>traffic>>>uplink", 120},
                                {"outbound>>>proxy>>>traffic>>>uplink", 80},
                                {"outbound>>>proxy>>>traffic>>>downlink", 300}}));
  // The inbound's 120 are the same bytes as the outbound's 80 and more: only outbounds count.
  const TrafficTotals totals = SumSessionTraffic(counters);
  EXPECT_EQ(totals.uplink, 80);
  EXPECT_EQ(totals.downlink, 300);
}

// The int64 maximum 9223372036854775807 still reads back, one above it reads 0, and the text ",x"
// after -4 is ignored.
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

// A counter counts only with the exact outbound>>> prefix, a non-empty tag, and an exact
// >>>traffic>>>uplink or >>>downlink ending. A tag that itself holds >>>, such as a>>>b, still
// counts.
TEST(ClassifyCounter, OutboundTrafficOnly) {
  const std::pair<const char*, CounterKind> cases[] = {
      {"outbound>>>proxy>>>traffic>>>uplink", CounterKind::kUplink},
      {"outbound>>>proxy>>>traffic>>>downlink", CounterKind::kDownlink},
      {"outbound>>>direct>>>traffic>>>downlink", CounterKind::kDownlink},  // direct traffic moved too
      {"outbound>>>a>>>b>>>traffic>>>uplink", CounterKind::kUplink},
      {"inbound>>>socks>>>traffic>>>uplink", CounterKind::kOther},  // the same bytes again
      {"inbound>>>api>>>traffic>>>downlink", CounterKind::kOther},  // the API's own queries
      {"user>>>a@b>>>traffic>>>uplink", CounterKind::kOther},
      {"outbound>>>>>>traffic>>>uplink", CounterKind::kOther},  // no tag
      {"outbound>>>proxy>>>traffic>>>uplinks", CounterKind::kOther},
      {"outbound>>>proxy>>>uplink", CounterKind::kOther},
      {"xoutbound>>>proxy>>>traffic>>>uplink", CounterKind::kOther},
      {"", CounterKind::kOther},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(ClassifyCounter(name), kind) << name;
}

// Only the proxy outbound counters add up, giving 100 up and 1000 down. The socks and api inbound
// counters contribute nothing.
TEST(SumSessionTraffic, EachByteOnceAndSumsSaturate) {
  // What a real core answers after a 1000-byte download through the SOCKS inbound and the proxy
  // outbound, plus the statistics inbound's own queries.
  const Counters counters = {{"inbound>>>socks>>>traffic>>>uplink", 100},
                             {"inbound>>>socks>>>traffic>>>downlink", 1000},
                             {"inbound>>>api>>>traffic>>>uplink", 640},
                             {"inbound>>>api>>>traffic>>>downlink", 2200},
                             {"outbound>>>proxy>>>traffic>>>uplink", 100},
                             {"outbound>>>proxy>>>traffic>>>downlink", 1000},
                             {"outbound>>>direct>>>traffic>>>uplink", 0}};
  const TrafficTotals totals = SumSessionTraffic(counters);
  EXPECT_EQ(totals.uplink, 100);
  EXPECT_EQ(totals.downlink, 1000);

  const Counters huge = {{"outbound>>>a>>>traffic>>>uplink", std::numeric_limits<std::int64_t>::max()},
                         {"outbound>>>b>>>traffic>>>uplink", 1}};
  // The int64 maximum plus 1 stays at the maximum instead of wrapping to a negative value.
  EXPECT_EQ(SumSessionTraffic(huge).uplink, std::numeric_limits<std::int64_t>::max());
}

// Returning true requires a stat member and a closed answer. '{}' has no stat member, and the
// cut-off answer ends mid-entry.
TEST(IsStatsAnswer, WholeAnswersOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"{\n  \"stat\": [\n    {\"name\": \"outbound>>>proxy>>>traffic>>>uplink\"}\n  ]\n}\n", true},
      {"{\"stat\": []}", true},
      {"{\n  \"stat\": [\n    {\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 12", false},  // cut off
      {"failed to dial 127.0.0.1:10085: connection refused\n", false},
      {"rpc error: code = Unavailable desc = connection error", false},
      {"{}", false},
      {"", false},
  };
  for (const auto& [output, answer] : cases) EXPECT_EQ(IsStatsAnswer(output), answer) << output;
}

// Uplink is direct 2000 plus proxy 30, giving 2030, and downlink is proxy 40. The entry without a
// value, the one without a name, the quoted "5" and the 20-digit value add nothing.
TEST(ParseTunnelTraffic, EveryOutboundCountsAndNoInbound) {
  const std::string output = R"({
  "stat": [
    {"name": "inbound>>>socks>>>traffic>>>uplink", "value": 1000},
    {"name": "inbound>>>api>>>traffic>>>downlink", "value": 5000},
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
  EXPECT_EQ(totals.uplink, 2030);
  EXPECT_EQ(totals.downlink, 40);
}

TEST(ParseTunnelTraffic, WithoutStatOrBracketEverythingIsZero) {
  // Totals are read only from a '[' that follows "stat". A stat object, a bare entry or error text
  // all give zeros.
  for (const char* output : {"", "{}", "\"stat\"", "{\"stat\": {\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 1}}",
                             "{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 1}",
                             "rpc error: code = Unavailable"}) {
    const TrafficTotals totals = ParseTunnelTraffic(output);
    EXPECT_EQ(totals.uplink, 0) << output;
    EXPECT_EQ(totals.downlink, 0) << output;
  }
}

TEST(ParseTunnelTraffic, EntriesEqualTheirPatterns) {
  // The reference reads the first non-empty quoted name and the first unsigned run of digits after
  // "value". A negative or quoted value therefore reads 0.
  const std::regex name = testing::Ecma(R"re("name"\s*:\s*"([^"]+)")re");
  const std::regex value = testing::Ecma(R"re("value"\s*:\s*(\d+))re");
  // Seed 3 makes the 2000 texts the same on each run with the same standard library, so a failure
  // repeats.
  testing::TextGenerator generator(3);
  for (int i = 0; i < 2000; ++i) {
    // The fixed prefix guarantees that "stat" and its '[' are found below. The focus lists make
    // name and value fields and stray braces frequent.
    const std::string output = "{\"stat\": [" + generator.Next({"\"name\"", "\"value\""},
                                                                {"\"outbound>>>proxy>>>traffic>>>uplink\"",
                                                                 "\"outbound>>>proxy>>>traffic>>>downlink\"", "12", "{", "}"},
                                                                20);
    TrafficTotals expected;
    const std::size_t open = output.find('[', output.find("\"stat\""));
    // An entry runs from each '{' to the next '}' with no nesting, so "{{x}" is one entry. A '{'
    // with no later '}' ends the scan.
    for (std::size_t from = open + 1;;) {
      const std::size_t a = output.find('{', from);
      if (a == std::string::npos) break;
      const std::size_t b = output.find('}', a);
      if (b == std::string::npos) break;
      from = b + 1;
      const std::string entry = output.substr(a, b - a + 1);
      const std::string n = testing::RegexGroup(entry, name).value_or("");
      const std::string v = testing::RegexGroup(entry, value).value_or("0");
      // Values longer than 18 digits count as 0 here, which keeps std::stoll away from input such
      // as 99999999999999999999.
      const std::int64_t number = v.size() > 18 ? 0 : std::stoll(v);
      // Classification uses the library's ClassifyCounter, so only entry splitting and value
      // reading are compared with the patterns.
      if (ClassifyCounter(n) == CounterKind::kUplink) expected.uplink += number;
      if (ClassifyCounter(n) == CounterKind::kDownlink) expected.downlink += number;
    }
    const TrafficTotals actual = ParseTunnelTraffic(output);
    // ASSERT stops at the first differing text and prints it with escapes, so whitespace such as
    // \v or \f stays visible.
    ASSERT_EQ(actual.uplink, expected.uplink) << ::testing::PrintToString(output);
    ASSERT_EQ(actual.downlink, expected.downlink) << ::testing::PrintToString(output);
  }
}

}  // namespace
}  // namespace corvane
