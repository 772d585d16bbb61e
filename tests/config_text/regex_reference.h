/*
 * Reference searches written as ECMAScript patterns for std::regex, plus a seeded generator of
 * small configuration-like texts to run them on. A test builds a pattern with Ecma, then calls
 * RegexFirst for the first whole match and its first group, or RegexGroup for that group's text
 * alone. TextGenerator supplies the inputs, and a fixed seed repeats the same texts on the same
 * standard library.
 */
#pragma once
// The searches of the configuration text written as the ECMAScript patterns they stand for,
// run by std::regex. Only for small inputs: std::regex recurses per character.
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace corvane::testing {

// Offsets count from the start of the whole string, not from the searched tail. Only group 1 is
// recorded, and the group fields mean something only when hasGroup is set.
struct RegexHit {
  std::size_t position = 0;
  std::size_t length = 0;
  bool hasGroup = false;
  std::size_t groupPosition = 0;
  std::size_t groupLength = 0;
};

inline std::regex Ecma(const std::string& pattern, bool icase = false) {
  auto flags = std::regex::ECMAScript;
  if (icase) flags |= std::regex::icase;
  return std::regex(pattern, flags);
}

// from must not exceed text.size(). Match positions are relative to where the search began, so
// from is added back: searching "ab:cd" from 3 for "c" gives position 0 + 3 = 3.
inline std::optional<RegexHit> RegexFirst(const std::string& text, const std::regex& re, std::size_t from = 0) {
  std::smatch m;
  // When from is above 0, match_prev_avail lets assertions such as \b look at the character before
  // the start instead of treating the start as the beginning of the text.
  auto flags = from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
  if (!std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), m, re, flags)) {
    return std::nullopt;
  }
  RegexHit hit;
  hit.position = from + static_cast<std::size_t>(m.position(0));
  hit.length = static_cast<std::size_t>(m.length(0));
  // A group that is in the pattern but did not take part in the match leaves hasGroup false.
  if (m.size() > 1 && m[1].matched) {
    hit.hasGroup = true;
    hit.groupPosition = from + static_cast<std::size_t>(m.position(1));
    hit.groupLength = static_cast<std::size_t>(m.length(1));
  }
  return hit;
}

// Searches from offset 0 only. It returns an empty optional when nothing matches or group 1 did
// not take part, so callers can tell that apart from a matched empty group.
inline std::optional<std::string> RegexGroup(const std::string& text, const std::regex& re) {
  const auto hit = RegexFirst(text, re);
  if (!hit || !hit->hasGroup) return std::nullopt;
  return text.substr(hit->groupPosition, hit->groupLength);
}

// Random small texts made of the pieces configuration lookups care about.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : random_(seed) {}

  // Mostly "KEY ws : ws VALUE" fields, some of them broken, between noise pieces.
  // Keys and values of `focus` come up more often, so that the searches for them have matches.
  std::string Next(const std::vector<std::string>& focusKeys = {}, const std::vector<std::string>& focusValues = {},
                   std::size_t maxUnits = 14) {
    static const std::vector<std::string> keys = {
        "\"tag\"", "\"port\"", "\"protocol\"", "\"address\"", "\"outbounds\"", "\"vnext\"", "\"servers\"",
        "\"endpoint\"", "\"inbounds\"", "\"listen\"", "\"api\"", "\"API\"", "\"Api\"", "\"log\"",
        "\"panelHost\"", "\"PANELHOST\"", "\"bypassSubnets\"", "\"BypassSubnets\"", "\"name\"", "\"value\"",
        "\"stat\"", "127.0.0.1", "\"port", "port\""};
    static const std::vector<std::string> values = {
        "\"socks\"", "\"socks-in\"", "\"in_proxy\"", "\"vless\"", "\"vmess\"", "\"trojan\"", "\"wireguard\"",
        "\"hysteria\"", "\"shadowsocks\"", "\"socks", "\"[::1]\"", "\"127.0.0.1\"", "\"localhost\"", "\"::1\"",
        "\"[::1]:443\"", "\"1.2.3.4:443\"", "\"h.example:8443\"", "\"\"", "\"x", "10808", "0", "65536",
        "99999999999", "7", "{", "{}", "[", "[]", "[\"10.0.0.0/8\", \"\", \"b\"]", "\"a\\\"b\"",
        "\"outbound>>>proxy>>>traffic>>>uplink\"", "\"127.0.0.1:10085\""};
    static const std::vector<std::string> spaces = {"", "", " ", "\n", "\t", "\r\n", "\v", "\f", "   "};
    static const std::vector<std::string> noise = {
        "[", "]", "{", "}", ":", "\"", ",", " ", "\n", "1", "\\", "-", "socks", "a", "A", "127.0.0.1", "xx", "}}"};
    std::string text;
    // Each text has between 0 and maxUnits units, so it can be empty. A unit is a field 60% of the
    // time and one noise piece otherwise.
    for (std::size_t n = Below(maxUnits + 1); n > 0; --n) {
      if (Below(100) < 60) {
        // When focus keys are given, 70% of keys come from them. The separator is then ':' 88% of
        // the time, ',' 6% or nothing 6%, and 8% of fields end without a value.
        text += (!focusKeys.empty() && Below(100) < 70 ? Pick(focusKeys) : Pick(keys)) + Pick(spaces);
        const std::size_t r = Below(100);
        if (r < 88) {
          text += ":";
        } else if (r < 94) {
          text += ",";
        }
        text += Pick(spaces);
        if (Below(100) < 92) text += !focusValues.empty() && Below(100) < 50 ? Pick(focusValues) : Pick(values);
      } else {
        text += Pick(noise);
      }
    }
    return text;
  }

  // n must be at least 1. The result is uniform over 0..n-1, so Below(100) < 60 holds for 60 of
  // the 100 outcomes.
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // from must not be empty. The returned reference stays valid only as long as the vector.
  const std::string& Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }

 private:
  std::mt19937 random_;
};

}  // namespace corvane::testing
