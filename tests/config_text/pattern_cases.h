/*
 * Lists each regular expression the configuration code searches with beside the scanner call that
 * should find the same match, so a differential test and its fuzz target can run both on one
 * input. A Case holds a pattern, its case flag, a scan function, an optional field to walk and the
 * fields worth seeding into inputs. Single wraps text::FindField for one field and Pair wraps
 * text::FindPair for two fields within a gap. ScannerFirst turns a scanner result into a RegexHit,
 * with a group only when the pattern has a capturing group, so both sides can be compared hit for
 * hit.
 */
#pragma once
// Every pattern the configuration code searches with, paired with the scanner call that
// stands for it; shared by the differential test and its fuzz target.
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/text/scanner.h"
#include "tests/config_text/regex_reference.h"

namespace corvane::testing {

using text::CaptureIn;
using text::Field;
using text::Found;
using text::Value;

// Fields shared by several cases below; each oneOf list holds the same alternatives as the
// pattern's alternation, e.g. kSocksTags against (?:in_proxy|socks-in|socks).
inline const Field kAddress{"\"address\"", Value::kQuoted};
inline const Field kPort{"\"port\"", Value::kDigits};
inline const Field kSocksProtocol{"\"protocol\"", Value::kOneOf, {"socks"}};
inline const Field kProxyProtocols{"\"protocol\"", Value::kOneOf, {"vless", "vmess", "trojan", "shadowsocks", "hysteria"}};
inline const Field kSocksTags{"\"tag\"", Value::kOneOf, {"in_proxy", "socks-in", "socks"}};

// One pattern with its scanner counterpart; icase true means the pattern is matched without regard
// to case.
struct Case {
  const char* pattern;
  bool icase;
  std::function<std::optional<Found>(std::string_view)> scan;
  std::optional<Field> walk;  // single fields: also compare the successive matches
  std::vector<Field> fields;  // what the generated texts should often contain
};

// Gathers text to seed into generated inputs: the field's key, each non-empty alternative quoted
// as a JSON string, and for digit fields both an ordinary port and the edge numbers 0, 65536 and
// an eleven-digit one.
inline void AddFocus(const Field& field, std::vector<std::string>& keys, std::vector<std::string>& values) {
  keys.emplace_back(field.key);
  for (const std::string_view alt : field.oneOf) {
    if (!alt.empty()) values.push_back("\"" + std::string(alt) + "\"");
  }
  if (field.value == Value::kDigits) values.insert(values.end(), {"10808", "0", "65536", "99999999999"});
}

// A one-field case; the field is also its walk, so successive matches are compared as well. Its
// fourth member is set just where icase is true in the cases below.
inline Case Single(const char* pattern, bool icase, Field field) {
  return {pattern, icase, [field](std::string_view t) { return text::FindField(t, field); }, field, {field}};
}

// A two-field case. gap is n of the [\s\S]{0,n}? between the fields (2000 for {0,2000}), nullopt
// for an unbounded [\s\S]*?. capture names the field holding the pattern's group: kFirst for the
// port-then-protocol forms, where (\d+) comes before the gap. Pair cases are never
// case-insensitive and have no walk.
inline Case Pair(const char* pattern, Field first, Field second, std::optional<std::size_t> gap,
          CaptureIn capture = CaptureIn::kSecond) {
  return {pattern, false, [=](std::string_view t) { return text::FindPair(t, first, second, gap, capture); },
          std::nullopt, {first, second}};
}

// Several patterns appear with a wide and a very narrow gap (500 and 5, 300 and 3, 2000 and 6), so
// that on short inputs the second field often lies just beyond the gap.
inline std::vector<Case> Cases() {
  // The "api" brace case ends its capture at the first '}' after the brace, as the lazy
  // ([\s\S]*?)\} does, so an object nested inside api cuts the capture short on both sides.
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

// Renders a hit for failure messages, e.g. "match 3+10 group 11+2" for a match at 3 of length 10
// whose group starts at 11 with length 2.
inline std::string Describe(const std::optional<RegexHit>& hit) {
  if (!hit) return "no match";
  std::string s = "match " + std::to_string(hit->position) + "+" + std::to_string(hit->length);
  if (hit->hasGroup) s += " group " + std::to_string(hit->groupPosition) + "+" + std::to_string(hit->groupLength);
  return s;
}

// True when some '(' is not followed by '?', that is, when the pattern has a capturing group; a
// pattern with none, such as "log"\s*:\s*\{, gives false.
inline bool PatternHasGroup(const char* pattern) {
  const std::string p = pattern;
  for (std::size_t i = p.find('('); i != std::string::npos; i = p.find('(', i + 1)) {
    if (i + 1 < p.size() && p[i + 1] != '?') return true;
  }
  return false;
}

// Copies the scanner's match span and, only when the pattern has a group, its capture span into a
// RegexHit; without a group the group fields keep their defaults.
inline std::optional<RegexHit> AsHit(const std::optional<Found>& found, bool group) {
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

// The first match of a case, in the form std::regex reports it.
inline std::optional<RegexHit> ScannerFirst(const Case& c, std::string_view input) {
  return AsHit(c.scan(input), PatternHasGroup(c.pattern));
}

}  // namespace corvane::testing
