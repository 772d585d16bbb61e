#pragma once
// The SOCKS-port ladders and the inbound port pass written the slow, plain way: a recursive
// parser finds every object of a (valid JSON) configuration, everything that is not a direct
// member of one object is masked out, and the old std::regex rungs run on what is left. Plus a
// generator of configurations laid out the ways users write them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/config_text/regex_reference.h"

namespace corvane::testing {

struct ObjectSpan {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::pair<std::size_t, std::size_t>> children;  // nested containers, inclusive
  std::string arrayKey;                                        // "inbounds" for an element of "inbounds": [...]
};

// Recursive descent over valid JSON; small texts only.
class ObjectParser {
 public:
  explicit ObjectParser(const std::string& text) : t_(text) {
    std::size_t i = 0;
    Value(i, "", nullptr);
  }
  std::vector<ObjectSpan> objects;

 private:
  void Ws(std::size_t& i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\t' || t_[i] == '\r')) ++i;
  }
  std::string String(std::size_t& i) const {
    std::string s;
    ++i;
    while (t_[i] != '"') {
      if (t_[i] == '\\') s += t_[i++];
      s += t_[i++];
    }
    ++i;
    return s;
  }
  // Parses the value at i; `arrayKey` names the member of the array holding it, if any.
  void Value(std::size_t& i, const std::string& arrayKey, std::vector<std::pair<std::size_t, std::size_t>>* siblings) {
    Ws(i);
    const std::size_t start = i;
    if (t_[i] == '{') {
      const std::size_t index = objects.size();
      objects.push_back({});
      objects[index].open = i;
      objects[index].arrayKey = arrayKey;
      ++i;
      Ws(i);
      while (t_[i] != '}') {
        Ws(i);
        const std::string key = String(i);
        Ws(i);
        ++i;  // ':'
        std::vector<std::pair<std::size_t, std::size_t>> children;
        Ws(i);
        if (t_[i] == '[') {
          Array(i, key, &children);
        } else {
          Value(i, "", &children);
        }
        for (const auto& c : children) objects[index].children.push_back(c);
        Ws(i);
        if (t_[i] == ',') ++i;
        Ws(i);
      }
      objects[index].close = i;
      ++i;
      if (siblings) siblings->push_back({start, i - 1});
    } else if (t_[i] == '[') {
      Array(i, "", siblings);
    } else if (t_[i] == '"') {
      String(i);
    } else {
      while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']') ++i;
    }
  }
  void Array(std::size_t& i, const std::string& key, std::vector<std::pair<std::size_t, std::size_t>>* siblings) {
    const std::size_t start = i;
    ++i;
    Ws(i);
    while (t_[i] != ']') {
      Value(i, key, nullptr);
      Ws(i);
      if (t_[i] == ',') ++i;
      Ws(i);
    }
    ++i;
    if (siblings) siblings->push_back({start, i - 1});
  }
  const std::string& t_;
};

// The object's own text with its nested containers replaced by '#'; positions in it are
// relative to the object's "{".
inline std::string Masked(const std::string& text, const ObjectSpan& object) {
  std::string masked = text.substr(object.open, object.close + 1 - object.open);
  for (const auto& [a, b] : object.children) {
    for (std::size_t i = a; i <= b; ++i) masked[i - object.open] = '#';
  }
  return masked;
}

struct RankedDigits {
  std::size_t rank = SIZE_MAX;
  std::string digits;
};

inline void Keep(RankedDigits& best, std::size_t rank, std::string digits) {
  if (rank < best.rank) best = {rank, std::move(digits)};
}

// Rung of an identifying member `head`: the port after it in the object, else the last one
// before it.
inline void HeadThenObjectPort(const std::string& masked, std::size_t offset, const std::regex& headThenPort,
                               const std::regex& head, RankedDigits& best) {
  if (const auto hit = RegexFirst(masked, headThenPort)) {
    Keep(best, offset + hit->position, masked.substr(hit->groupPosition, hit->groupLength));
    return;
  }
  const auto first = RegexFirst(masked, head);
  if (!first) return;
  static const std::regex port = Ecma(R"re("port"\s*:\s*(\d+))re");
  std::optional<RegexHit> last;
  for (std::size_t from = 0; const auto hit = RegexFirst(masked, port, from);) {
    if (hit->position + hit->length > first->position) break;
    last = hit;
    from = hit->position + hit->length;
  }
  if (last) Keep(best, offset + first->position, masked.substr(last->groupPosition, last->groupLength));
}

inline void Counted(const std::string& masked, std::size_t offset, const std::regex& pattern, RankedDigits& best) {
  if (const auto hit = RegexFirst(masked, pattern)) {
    Keep(best, offset + hit->position, masked.substr(hit->groupPosition, hit->groupLength));
  }
}

inline std::optional<std::uint16_t> AsPort(const std::string& digits) {
  const std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (trimmed.size() > 5 || std::stol(trimmed) > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(std::stol(trimmed));
}

inline std::uint16_t FirstValidRung(const std::vector<RankedDigits>& rungs) {
  for (const RankedDigits& rung : rungs) {
    if (rung.rank == SIZE_MAX) continue;
    if (const auto port = AsPort(rung.digits)) return *port;
  }
  return 10807;
}

// Tunnel mode: tagged, protocol then port within 500, port then protocol within 300.
inline std::uint16_t ReferenceTunnelSocksPort(const std::string& text) {
  static const std::regex tag = Ecma(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)")re");
  static const std::regex tagThenPort = Ecma(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re");
  static const std::regex protocolThenPort = Ecma(R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re");
  static const std::regex portThenProtocol = Ecma(R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re");
  std::vector<RankedDigits> rungs(3);
  for (const ObjectSpan& object : ObjectParser(text).objects) {
    const std::string masked = Masked(text, object);
    HeadThenObjectPort(masked, object.open, tagThenPort, tag, rungs[0]);
    Counted(masked, object.open, protocolThenPort, rungs[1]);
    Counted(masked, object.open, portThenProtocol, rungs[2]);
  }
  return FirstValidRung(rungs);
}

// Proxy mode: tagged in_proxy, the socks object, the first inbound declaring no other protocol.
inline std::uint16_t ReferenceProxySocksPort(const std::string& text) {
  static const std::regex tag = Ecma(R"re("tag"\s*:\s*"in_proxy")re");
  static const std::regex tagThenPort = Ecma(R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re");
  static const std::regex socks = Ecma(R"re("protocol"\s*:\s*"socks")re");
  static const std::regex socksThenPort = Ecma(R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re");
  static const std::regex anyProtocol = Ecma(R"re("protocol"\s*:\s*"([^"]*)")re");
  static const std::regex port = Ecma(R"re("port"\s*:\s*(\d+))re");
  std::vector<RankedDigits> rungs(3);
  for (const ObjectSpan& object : ObjectParser(text).objects) {
    const std::string masked = Masked(text, object);
    HeadThenObjectPort(masked, object.open, tagThenPort, tag, rungs[0]);
    HeadThenObjectPort(masked, object.open, socksThenPort, socks, rungs[1]);
    if (object.arrayKey != "inbounds") continue;
    bool other = false;
    for (std::sregex_iterator it(masked.begin(), masked.end(), anyProtocol), end; it != end; ++it) {
      if ((*it)[1] != "socks") other = true;
    }
    const auto first = RegexFirst(masked, port);
    if (!other && first) Keep(rungs[2], object.open, masked.substr(first->groupPosition, first->groupLength));
  }
  return FirstValidRung(rungs);
}

// The numbers the proxy port pass asks about, in its order: the inbounds' own ports, then
// every "listen" address of the form 127.0.0.1:N. Each as (position, digits).
inline std::vector<std::pair<std::size_t, std::string>> ReferenceLocalPorts(const std::string& text) {
  std::vector<std::pair<std::size_t, std::string>> inbound;
  const std::regex port = Ecma(R"re("port"\s*:\s*(\d+))re");
  const ObjectParser parser(text);
  for (const ObjectSpan& object : parser.objects) {
    // Elements of the top-level "inbounds" only: the root is the first object.
    if (object.arrayKey != "inbounds" || &object == &parser.objects.front()) continue;
    const std::string masked = Masked(text, object);
    for (std::size_t from = 0; const auto hit = RegexFirst(masked, port, from);) {
      inbound.push_back({object.open + hit->groupPosition, masked.substr(hit->groupPosition, hit->groupLength)});
      from = hit->position + hit->length;
    }
  }
  std::sort(inbound.begin(), inbound.end());
  const std::regex loopback = Ecma(R"re("listen"\s*:\s*"127\.0\.0\.1\s*:\s*(\d+))re");
  for (std::size_t from = 0; const auto hit = RegexFirst(text, loopback, from);) {
    inbound.push_back({hit->groupPosition, text.substr(hit->groupPosition, hit->groupLength)});
    from = hit->position + hit->length;
  }
  return inbound;
}

// Configurations shaped the way users write them, in random layouts: inbounds with their
// members in any order (port before or after protocol, tagged or not, socks and http), nested
// settings that hold ports of their own, strings holding braces, quotes and key-like text,
// outbounds whose server ports equal local ones, compact or pretty-printed.
class ConfigGenerator {
 public:
  explicit ConfigGenerator(std::uint32_t seed) : random_(seed) {}

  std::string Next() {
    pretty_ = Below(2) == 0;
    std::vector<std::string> members;
    members.push_back(Member("log", "{" + Pair("loglevel", "\"warning\"") + "}"));
    std::vector<std::string> inbounds;
    for (std::size_t n = Below(4); n > 0; --n) inbounds.push_back(Inbound());
    members.push_back(Member("inbounds", "[" + Join(inbounds, 2) + "]"));
    std::vector<std::string> outbounds;
    for (std::size_t n = 1 + Below(2); n > 0; --n) outbounds.push_back(Outbound());
    members.push_back(Member("outbounds", "[" + Join(outbounds, 2) + "]"));
    if (Below(4) == 0) members.push_back(Member("note", Tricky()));
    if (Below(6) == 0) members.push_back(Member("port", Pick({"1080", "10808"})));
    if (Below(3) == 0) {
      members.push_back(Member("api", "{" + Pair("tag", "\"api\"") + "," +
                                          Pair("listen", Pick({"\"127.0.0.1:1081\"", "\"127.0.0.1 : 10085\"",
                                                               "\"127.0.0.1:99999999999\"", "\"127.0.0.1\""})) +
                                          "}"));
    }
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + Join(members, 1) + Newline(0) + "}";
  }

  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

 private:
  std::string Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }
  std::string Newline(int depth) { return pretty_ ? "\n" + std::string(2 * depth, ' ') : ""; }
  std::string Pair(const std::string& key, const std::string& value) {
    return "\"" + key + "\"" + Pick({":", ": ", " : ", ":\n  "}) + value;
  }
  std::string Member(const std::string& key, const std::string& value) { return Pair(key, value); }
  std::string Join(const std::vector<std::string>& items, int depth) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + Newline(depth) + items[i];
    return out;
  }
  std::string Tricky() {
    return Pick({"\"a}b\"", "\"{\\\"tag\\\": \\\"socks\\\", \\\"port\\\": 7}\"", "\"x\\\\\"", "\"]]}{\"",
                 "\"\\\"protocol\\\": \\\"socks\\\"\"", "\"port\""});
  }
  std::string Port() { return Pick({"10808", "1080", "443", "0", "70000", "2080", "99999999999"}); }
  std::string Filler() { return "\"" + std::string(Below(3) == 0 ? Below(700) : Below(20), 'f') + "\""; }

  std::string Inbound() {
    std::vector<std::string> members;
    if (Below(4) != 0) members.push_back(Pair("port", Port()));
    if (Below(5) != 0) members.push_back(Pair("protocol", Pick({"\"socks\"", "\"socks\"", "\"http\"", "\"dokodemo-door\"", "\"vless\""})));
    if (Below(2) == 0) members.push_back(Pair("tag", Pick({"\"socks\"", "\"socks-in\"", "\"in_proxy\"", "\"http\"", "\"api\"", "\"dns-in\""})));
    if (Below(2) == 0) members.push_back(Pair("listen", Pick({"\"127.0.0.1\"", "\"[::1]\"", "\"0.0.0.0\""})));
    if (Below(2) == 0) {
      members.push_back(Pair("settings", "{" + Pair(Pick({"port", "address", "udp"}), Pick({"53", "\"127.0.0.1:53\"", "true"})) +
                                             "," + Pair("note", Tricky()) + "}"));
    }
    if (Below(3) == 0) members.push_back(Pair("filler", Filler()));
    if (Below(4) == 0) members.push_back(Pair("sniffing", "{" + Pair("enabled", "true") + "}"));
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + Join(members, 3) + Newline(2) + "}";
  }

  std::string Outbound() {
    const std::string server = "{" + Pair("address", Pick({"\"vpn.example.com\"", "\"203.0.113.5\""})) + "," +
                               Pair("port", Pick({"443", "10808", "1080"})) + "}";
    std::vector<std::string> members = {Pair("protocol", Pick({"\"vless\"", "\"socks\"", "\"freedom\""})),
                                        Pair("tag", Pick({"\"proxy\"", "\"socks\"", "\"direct\""})),
                                        Pair("settings", "{" + Pair(Pick({"vnext", "servers"}), "[" + server + "]") + "}")};
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + Join(members, 3) + Newline(2) + "}";
  }

  std::mt19937 random_;
  bool pretty_ = false;
};

}  // namespace corvane::testing
