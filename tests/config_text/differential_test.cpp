// The scanner against std::regex: same match, same capture, same position, on many small
// generated texts. Every pattern the configuration code uses is here, plus variants of the
// counted gaps small enough that the generated texts cross their limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/text/scanner.h"
#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

using testing::Ecma;
using testing::RegexFirst;
using testing::RegexHit;
using testing::TextGenerator;
using text::CaptureIn;
using text::Field;
using text::Found;
using text::Value;

constexpr int kTextsPerPattern = 3000;

const Field kAddress{"\"address\"", Value::kQuoted};
const Field kPort{"\"port\"", Value::kDigits};
const Field kSocksProtocol{"\"protocol\"", Value::kOneOf, {"socks"}};
const Field kProxyProtocols{"\"protocol\"", Value::kOneOf, {"vless", "vmess", "trojan", "shadowsocks", "hysteria"}};
const Field kSocksTags{"\"tag\"", Value::kOneOf, {"in_proxy", "socks-in", "socks"}};

struct Case {
  const char* pattern;
  bool icase;
  std::function<std::optional<Found>(std::string_view)> scan;
  std::optional<Field> walk;  // single fields: also compare the successive matches
  std::vector<Field> fields;  // what the generated texts should often contain
};

void AddFocus(const Field& field, std::vector<std::string>& keys, std::vector<std::string>& values) {
  keys.emplace_back(field.key);
  for (const std::string_view alt : field.oneOf) values.push_back("\"" + std::string(alt) + "\"");
  if (field.value == Value::kDigits) values.insert(values.end(), {"10808", "0", "65536", "99999999999"});
}

Case Single(const char* pattern, bool icase, Field field) {
  return {pattern, icase, [field](std::string_view t) { return text::FindField(t, field); }, field, {field}};
}

Case Pair(const char* pattern, Field first, Field second, std::optional<std::size_t> gap,
          CaptureIn capture = CaptureIn::kSecond) {
  return {pattern, false, [=](std::string_view t) { return text::FindPair(t, first, second, gap, capture); },
          std::nullopt, {first, second}};
}

std::vector<Case> Cases() {
  return {
      Pair(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", {"\"outbounds\""}, kAddress, 2000),
      Pair(R"re("outbounds"[\s\S]{0,6}?"address"\s*:\s*"([^"]+)")re", {"\"outbounds\""}, kAddress, 6),
      Pair(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
           kProxyProtocols, kAddress, 1000),
      Pair(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,4}?"address"\s*:\s*"([^"]+)")re",
           kProxyProtocols, kAddress, 4),
      Pair(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", {"\"vnext\""}, kAddress, 1000),
      Pair(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", {"\"servers\""}, kAddress, 1000),
      Pair(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re",
           {"\"protocol\"", Value::kOneOf, {"wireguard"}}, {"\"endpoint\"", Value::kQuoted}, 2000),
      Pair(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re", kSocksTags, kPort, std::nullopt),
      Pair(R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re", kSocksProtocol, kPort, 500),
      Pair(R"re("protocol"\s*:\s*"socks"[\s\S]{0,5}?"port"\s*:\s*(\d+))re", kSocksProtocol, kPort, 5),
      Pair(R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re", kPort, kSocksProtocol, 300,
           CaptureIn::kFirst),
      Pair(R"re("port"\s*:\s*(\d+)[\s\S]{0,3}?"protocol"\s*:\s*"socks")re", kPort, kSocksProtocol, 3, CaptureIn::kFirst),
      Pair(R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re", {"\"tag\"", Value::kOneOf, {"in_proxy"}}, kPort,
           std::nullopt),
      Pair(R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re", kSocksProtocol, kPort, std::nullopt),
      Pair(R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re", {"\"inbounds\""}, kPort, std::nullopt),
      Single(R"re("panelHost"\s*:\s*"([^"]+)")re", true, {"\"panelHost\"", Value::kQuoted, {}, true}),
      Single(R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", true, {"\"bypassSubnets\"", Value::kBracketList, {}, true}),
      Single(R"re("listen"\s*:\s*"\[::1\]")re", false, {"\"listen\"", Value::kOneOf, {"[::1]"}}),
      Single(R"re("api"\s*:\s*)re", false, {"\"api\"", Value::kColon}),
      Single(R"re("log"\s*:\s*\{)re", false, {"\"log\"", Value::kOpenBrace}),
      {R"re("api"\s*:\s*\{([\s\S]*?)\})re", true,
       [](std::string_view t) { return text::FindFieldUpTo(t, {"\"api\"", Value::kOpenBrace, {}, true}, '}'); },
       std::nullopt, {{"\"api\""}, {"\"listen\""}}},
      Single(R"re("listen"\s*:\s*"([^"]+)")re", false, {"\"listen\"", Value::kQuoted}),
      Single(R"re("address"\s*:\s*"([^"]+)")re", false, kAddress),
      Single(R"re("port"\s*:\s*(\d+))re", false, kPort),
      Single(R"re(127\.0\.0\.1\s*:\s*(\d+))re", false, {"127.0.0.1", Value::kDigits}),
      Single(R"re("name"\s*:\s*"([^"]+)")re", false, {"\"name\"", Value::kQuoted}),
      Single(R"re("value"\s*:\s*(\d+))re", false, {"\"value\"", Value::kDigits}),
  };
}

std::string Describe(const std::optional<RegexHit>& hit) {
  if (!hit) return "no match";
  std::string s = "match " + std::to_string(hit->position) + "+" + std::to_string(hit->length);
  if (hit->hasGroup) s += " group " + std::to_string(hit->groupPosition) + "+" + std::to_string(hit->groupLength);
  return s;
}

bool PatternHasGroup(const char* pattern) {
  const std::string p = pattern;
  for (std::size_t i = p.find('('); i != std::string::npos; i = p.find('(', i + 1)) {
    if (i + 1 < p.size() && p[i + 1] != '?') return true;
  }
  return false;
}

std::optional<RegexHit> AsHit(const std::optional<Found>& found, bool group) {
  if (!found) return std::nullopt;
  RegexHit hit;
  hit.position = found->match.begin;
  hit.length = found->match.size();
  hit.hasGroup = group;
  if (group) {
    hit.groupPosition = found->capture.begin;
    hit.groupLength = found->capture.size();
  }
  return hit;
}

void ExpectSame(const Case& c, const std::regex& re, const std::string& input, int& matches) {
  const bool group = PatternHasGroup(c.pattern);
  const auto first = RegexFirst(input, re);
  if (first) ++matches;
  ASSERT_EQ(Describe(first), Describe(AsHit(c.scan(input), group)))
      << c.pattern << "\non: " << ::testing::PrintToString(input);
  if (!c.walk) return;
  // The searches that walk the text (replace all, port passes) resume after the last match.
  std::size_t from = 0;
  while (const auto expected = RegexFirst(input, re, from)) {
    ASSERT_EQ(Describe(expected), Describe(AsHit(text::FindField(input, *c.walk, from), group)))
        << c.pattern << " from " << from << "\non: " << ::testing::PrintToString(input);
    from = expected->position + expected->length;
  }
  ASSERT_FALSE(text::FindField(input, *c.walk, from).has_value()) << c.pattern << " after the last match";
}

TEST(ScannerDifferential, MatchesEqualEcmaScriptOnGeneratedTexts) {
  TextGenerator generator(20261214);
  for (const Case& c : Cases()) {
    const std::regex re = Ecma(c.pattern, c.icase);
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (const Field& f : c.fields) AddFocus(f, keys, values);
    int matches = 0;
    for (int i = 0; i < kTextsPerPattern; ++i) {
      ExpectSame(c, re, generator.Next(keys, values), matches);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The generated texts must really exercise the pattern, not only miss it.
    EXPECT_GT(matches, kTextsPerPattern / 100) << c.pattern;
    std::printf("%5d/%d  %s\n", matches, kTextsPerPattern, c.pattern);
  }
}

// The counted gaps at their real sizes: the limit is inclusive, one more is too far.
TEST(ScannerDifferential, CountedGapsStopAtTheirLimit) {
  struct Limit {
    Field first;
    Field second;
    std::size_t gap;
    CaptureIn capture;
    const char* head;
    const char* tail;
  };
  const Limit limits[] = {
      {{"\"outbounds\""}, kAddress, 2000, CaptureIn::kSecond, "\"outbounds\"", "\"address\": \"h\""},
      {kProxyProtocols, kAddress, 1000, CaptureIn::kSecond, "\"protocol\":\"trojan\"", "\"address\":\"h\""},
      {kSocksProtocol, kPort, 500, CaptureIn::kSecond, "\"protocol\" : \"socks\"", "\"port\":1"},
      {kPort, kSocksProtocol, 300, CaptureIn::kFirst, "\"port\":1", "\"protocol\":\"socks\""},
  };
  for (const Limit& l : limits) {
    for (const std::size_t gap : {l.gap - 1, l.gap, l.gap + 1}) {
      const std::string input = std::string("{") + l.head + std::string(gap, 'x') + l.tail + "}";
      const auto found = text::FindPair(input, l.first, l.second, l.gap, l.capture);
      EXPECT_EQ(found.has_value(), gap <= l.gap) << l.head << " gap " << gap;
      if (found) {
        EXPECT_EQ(found->match.begin, 1u);
        EXPECT_EQ(found->match.end, input.size() - 1);
      }
    }
  }
}

}  // namespace
}  // namespace corvane
