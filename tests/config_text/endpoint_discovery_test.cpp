/*
 * Checks endpoint discovery: the IPv4 and IPv6 shape tests, host reduction from address values,
 * the server-address and SOCKS-port ladders with the log lines they write, port reading and IPv4
 * resolution. Each ladder tries its rungs in a fixed order and answers with the first usable
 * value, falling back to an empty host or to port 10807. Fixed cases pin each rung and its line.
 * Differential tests run generated texts through both the ladders and std::regex references built
 * from the patterns, and require the same answer.
 */
#include "core/tunnel/endpoint_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/net/resolve.h"
#include "core/text/numbers.h"
#include "tests/config_text/line_collector.h"
#include "tests/config_text/object_reference.h"
#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

using testing::Lines;

TEST(LooksLikeIPv4, FourGroupsOfOneToThreeDigits) {
  EXPECT_TRUE(LooksLikeIPv4("203.0.113.5"));
  EXPECT_TRUE(LooksLikeIPv4("999.1.1.1"));
  EXPECT_TRUE(LooksLikeIPv4("0.0.0.0"));
  for (const char* no : {"", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "1234.1.1.1", "1..2.3", "a.b.c.d",
                         "1.2.3.4:80", "1.2.3.", "example.com", "::1"}) {
    EXPECT_FALSE(LooksLikeIPv4(no)) << no;
  }
}

// Accepts compression and an IPv4 tail. Rejects a zone suffix, brackets, nine groups, seven groups
// without "::", a second "::" and an incomplete dotted tail.
TEST(LooksLikeIPv6, GroupsCompressionAndIPv4Tail) {
  for (const char* yes : {"2001:db8::5", "::1", "::", "2001:db8:0:0:0:0:0:5", "::ffff:192.0.2.1", "fe80::", "2001:DB8::A"}) {
    EXPECT_TRUE(LooksLikeIPv6(yes)) << yes;
  }
  for (const char* no : {"", "203.0.113.5", "vpn.example.com", ":1", "1:", "1::2::3", ":::", "2001:db8:0:0:0:0:0:0:5",
                         "2001:db8:0:0:0:0:5", "12345::1", "g::1", "fe80::1%eth0", "[::1]", "::1.2.3", "1.2.3.4::"}) {
    EXPECT_FALSE(LooksLikeIPv6(no)) << no;
  }
}

// Brackets and a port are stripped, and a bare IPv6 address is kept whole. Forms without a usable
// host come back unchanged, except "[]:443", which reduces to an empty host.
TEST(ReduceToHost, BracketsPortsAndBareIPv6) {
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1"}, {"[2001:db8::1]", "2001:db8::1"}, {"vpn.example.com:8443", "vpn.example.com"},
      {"203.0.113.5:443", "203.0.113.5"},   {"2001:db8::1", "2001:db8::1"},   {"vpn.example.com", "vpn.example.com"},
      {":443", ":443"},                     {"[]", "[]"},                     {"[x", "[x"},
      {"[]:443", ""},
  };
  for (const auto& [value, host] : cases) EXPECT_EQ(ReduceToHost(value), host) << value;
}

TEST(FindServerAddress, LadderCases) {
  struct Case {
    const char* name;
    std::string config;
    std::string host;
  };
  // 1500 spaces keep the VLESS address within the 2000 characters the first rung allows after
  // "outbounds".
  const std::string filler(1500, ' ');
  const Case cases[] = {
      {"freedom first, VLESS second within 2000",
       R"({"outbounds": [{"protocol": "freedom", "tag": "direct"},)" + filler +
           R"({"protocol": "vless", "settings": {"vnext": [{"address": "vpn.example.com", "port": 443}]}}]})",
       "vpn.example.com"},
      {"bracketed IPv6 with port", R"({"outbounds": [{"settings": {"address": "[2001:db8::7]:443"}}]})", "2001:db8::7"},
      {"host with port", R"({"outbounds": [{"address": "vpn.example.com:8443"}]})", "vpn.example.com"},
      {"bare IPv6", R"({"outbounds": [{"address": "2001:db8::7"}]})", "2001:db8::7"},
      {"loopback on rung 1 and 2, vnext on rung 3",
       R"({"outbounds": [{"protocol": "vless", "address": "127.0.0.1"}], "x": {"vnext": [{"address": "198.51.100.4"}]}})",
       "198.51.100.4"},
      {"loopback everywhere", R"({"outbounds": [{"protocol": "trojan", "servers": [{"address": "localhost"}]}]})", ""},
      {"wireguard endpoint", R"({"outbounds": [{"protocol": "wireguard", "settings": {"peers": [{"endpoint": "wg.example.net:51820"}]}}]})",
       "wg.example.net"},
      {"address beyond every counted gap",
       R"({"outbounds": [{"protocol": "vmess",)" + std::string(2100, ' ') + R"("address": "far.example"}]})", ""},
      {"nothing", R"({"inbounds": []})", ""},
      {"empty brackets skipped for a later rung",
       R"({"outbounds": [{"address": "[]:1"}], "x": {"vnext": [{"address": "next.example"}]}})", "next.example"},
      // An escaped quote cuts the value at its backslash: no host, so the next rung.
      {"escaped quote skipped for a later rung",
       R"({"outbounds": [{"address": "h\"q"}], "x": {"vnext": [{"address": "next.example"}]}})", "next.example"},
      {"escaped quote and nothing else", R"({"outbounds": [{"protocol": "trojan", "servers": [{"address": "h\"q:443"}]}]})", ""},
  };
  // Each call writes exactly one line: the extracted host, or the warning when the host is empty.
  for (const Case& c : cases) {
    Lines err;
    EXPECT_EQ(FindServerAddress(c.config, err.sink()), c.host) << c.name;
    ASSERT_EQ(err.lines.size(), 1u) << c.name;
    if (c.host.empty()) {
      EXPECT_EQ(err.lines[0], "VPN Service: WARNING - Could not extract server address from config") << c.name;
    } else {
      EXPECT_EQ(err.lines[0], "VPN Service: Extracted server address: " + c.host) << c.name;
    }
  }
}

// 2100 spaces put the address beyond 2000 characters of "outbounds". It sits right after
// "protocol": "vmess", though, inside the 1000 that the protocol rung allows.
TEST(FindServerAddress, VmessTooFarFromOutboundsStillFoundWithin1000OfProtocol) {
  const std::string config =
      R"({"outbounds": [)" + std::string(2100, ' ') + R"({"protocol": "vmess", "address": "near.example"}]})";
  Lines err;
  EXPECT_EQ(FindServerAddress(config, err.sink()), "near.example");
}

TEST(FindSocksPort, LadderCasesAndLines) {
  struct Case {
    const char* name;
    std::string config;
    std::uint16_t port;
    const char* line;
  };
  // Forty "sniffing" lines separate the tag from the port, so the tagged rung must reach well past
  // a single line.
  std::string fortyLines = R"({"inbounds": [{"tag": "socks-in",)";
  for (int i = 0; i < 40; ++i) fortyLines += "\n      \"sniffing\": {\"enabled\": false},";
  fortyLines += "\n      \"port\": 10808, \"protocol\": \"socks\"}]}";
  const Case cases[] = {
      {"tag 40 lines above port", fortyLines, 10808, "VPN Service: Found tagged SOCKS inbound on port "},
      {"protocol socks", R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 2080}]})", 2080,
       "VPN Service: Found SOCKS protocol on port "},
      {"port before protocol", R"({"inbounds": [{"port": 1090, "listen": "127.0.0.1", "protocol": "socks"}]})", 1090,
       "VPN Service: Found SOCKS port (reverse search) "},
      {"only an http inbound", R"({"inbounds": [{"port": 8080, "protocol": "http"}]})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port "},
      {"tag with a port beyond 65535 falls to the next rung",
       R"({"inbounds": [{"tag": "in_proxy", "port": 70000}, {"protocol": "socks", "port": 1081}]})", 1081,
       "VPN Service: Found SOCKS protocol on port "},
      {"a port of more digits than 32 bits", R"({"inbounds": [{"tag": "socks", "port": 99999999999}]})", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port "},
      {"port 0 is a port", R"({"inbounds": [{"tag": "socks", "port": 0}]})", 0,
       "VPN Service: Found tagged SOCKS inbound on port "},
  };
  // Each call writes three lines: the start line, the rung's line ending in the port, and the
  // detected port. When the default is used, the middle line is the warning.
  for (const Case& c : cases) {
    Lines err;
    EXPECT_EQ(FindSocksPort(c.config, err.sink()), c.port) << c.name;
    const std::vector<std::string> expected = {
        "VPN Service: Analyzing config to find SOCKS port...", c.line + std::to_string(c.port),
        "VPN Service: Xray SOCKS port detected as " + std::to_string(c.port)};
    EXPECT_EQ(err.lines, expected) << c.name;
  }
}

// The port comes from the inbound the rung identified, never from the next object's key: the
// layouts users write, compact and pretty-printed.
TEST(FindSocksPort, ReadsThePortOfTheIdentifiedInbound) {
  // This outbound carries "port": 31245, which must never be returned.
  const std::string outbound =
      R"("outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 31245}]}},)"
      R"( {"tag": "direct", "protocol": "freedom"}])";
  const std::string reverse = "VPN Service: Found SOCKS port (reverse search) ";
  const std::string tagged = "VPN Service: Found tagged SOCKS inbound on port ";
  const std::string protocol = "VPN Service: Found SOCKS protocol on port ";
  struct Case {
    const char* name;
    std::string inbounds;
    std::uint16_t port;
    std::string line;
  };
  const Case cases[] = {
      {"port before protocol, untagged", R"([{"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}}])",
       10808, reverse},
      {"port before protocol, pretty",
       "[\n    {\n      \"port\": 10808,\n      \"listen\": \"127.0.0.1\",\n      \"protocol\": \"socks\",\n"
       "      \"settings\": {\n        \"auth\": \"noauth\",\n        \"udp\": true\n      }\n    }\n  ]",
       10808, reverse},
      {"port before tag", R"([{"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "tag": "socks"}])", 10808, tagged},
      {"tag before port", R"([{"tag": "socks-in", "port": 1080, "protocol": "socks"}])", 1080, tagged},
      {"protocol before port", R"([{"protocol": "socks", "listen": "127.0.0.1", "port": 2080}])", 2080, protocol},
      {"http then socks, ports first", R"([{"port": 10809, "protocol": "http"}, {"port": 10808, "protocol": "socks"}])", 10808, reverse},
      {"socks then http, ports first", R"([{"port": 10808, "protocol": "socks"}, {"port": 10809, "protocol": "http"}])", 10808, reverse},
      {"socks then http, protocol first", R"([{"protocol": "socks", "port": 10808}, {"protocol": "http", "port": 10809}])", 10808,
       protocol},
      {"tagged http before a tagged socks", R"([{"tag": "http", "port": 10809, "protocol": "http"}, {"port": 10808, "tag": "socks"}])",
       10808, tagged},
      {"a port inside the settings is not the inbound's",
       R"([{"protocol": "socks", "settings": {"port": 53, "udp": true}, "port": 1081}])", 1081, protocol},
      {"braces and quotes inside strings",
       R"([{"port": 1082, "note": "}\"{ \"port\": 9", "protocol": "socks"}])", 1082, reverse},
      {"a socks inbound without a port", R"([{"tag": "socks", "protocol": "socks", "listen": "127.0.0.1"}])", 10807,
       "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port "},
  };
  for (const Case& c : cases) {
    // Each layout is tried with the outbounds after and before the inbounds, so a port key that
    // follows the inbound cannot be taken for it.
    for (const bool outboundsFirst : {false, true}) {
      const std::string config = outboundsFirst ? "{" + outbound + ", \"inbounds\": " + c.inbounds + "}"
                                                : "{\"inbounds\": " + c.inbounds + ", " + outbound + "}";
      Lines err;
      EXPECT_EQ(FindSocksPort(config, err.sink()), c.port) << c.name;
      ASSERT_EQ(err.lines.size(), 3u);
      EXPECT_EQ(err.lines[1], c.line + std::to_string(c.port)) << c.name;
    }
  }
}

// The ladders as the patterns they document, run by std::regex on small generated texts.
std::string ReferenceServerAddress(const std::string& config) {
  // Rungs in the ladder's order. Each lazy gap [\s\S]{0,N}? takes the nearest following key within
  // N characters.
  static const std::regex rungs[] = {
      testing::Ecma(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re"),
      testing::Ecma(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      testing::Ecma(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      testing::Ecma(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
      testing::Ecma(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re"),
  };
  for (const std::regex& rung : rungs) {
    const auto value = testing::RegexGroup(config, rung);
    if (!value) continue;
    const std::string host = ReduceToHost(*value);
    // The next rung is tried when the value reduces to an empty host or still holds a backslash or
    // quote. Loopback names are skipped the same way.
    if (host.empty() || host.find_first_of("\\\"") != std::string::npos) continue;
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") continue;
    return host;
  }
  return {};
}

// 4000 generated texts must give the same host as the reference. Loopback, bracketed and
// port-bearing values are among the values used.
TEST(EndpointDiscoveryDifferential, LaddersEqualTheirPatterns) {
  testing::TextGenerator generator(7);
  const std::vector<std::string> keys = {"\"outbounds\"", "\"protocol\"", "\"address\"", "\"vnext\"", "\"servers\"",
                                         "\"endpoint\"", "\"tag\"", "\"port\""};
  const std::vector<std::string> values = {"\"vless\"", "\"wireguard\"", "\"socks\"", "\"socks-in\"", "\"127.0.0.1\"",
                                           "\"localhost\"", "\"[::1]:443\"", "\"a.example:1\"", "1080", "70000"};
  const text::LineSink quiet = [](const std::string&) {};
  for (int i = 0; i < 4000; ++i) {
    const std::string config = generator.Next(keys, values, 18);
    ASSERT_EQ(FindServerAddress(config, quiet), ReferenceServerAddress(config)) << ::testing::PrintToString(config);
  }
}

// The SOCKS ladder against its rungs run by std::regex on each object alone (everything but the
// object's own members masked), on configurations in the layouts users write.
TEST(EndpointDiscoveryDifferential, SocksLadderEqualsItsRungsPerObject) {
  // Seeded, so the generated configurations are the same on every run.
  testing::ConfigGenerator generator(2026);
  const text::LineSink quiet = [](const std::string&) {};
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string config = generator.Next();
    const std::uint16_t expected = testing::ReferenceTunnelSocksPort(config);
    ASSERT_EQ(FindSocksPort(config, quiet), expected) << config;
    found += expected != kDefaultSocksPort ? 1 : 0;
  }
  // At least 600 of the 3000, one in five, must come from a rung rather than the default 10807.
  EXPECT_GT(found, 600);  // the rungs really answer, not only the default
}

// Objects of hundreds of ports, which the ladders read from a thinned list: the port each rung
// answers with may lie anywhere in a run, and must be the one the rung's pattern gives.
TEST(EndpointDiscoveryDifferential, ObjectsOfManyPortsEqualTheirRungs) {
  const text::LineSink quiet = [](const std::string&) {};
  std::mt19937 random(7);
  for (int i = 0; i < 24; ++i) {
    std::string object = "{";
    // 150 + random() % 250 gives 150 to 399 ports.
    const std::size_t ports = 150 + random() % 250;
    // Last of all, only the "port, then protocol" rung can answer: with a port in the run.
    const std::size_t protocolAt = i % 2 == 0 ? ports : random() % (ports + 1);
    // One time in three a tag is placed somewhere in 0..ports. Otherwise it gets ports + 1, which
    // the loop never reaches, so the object has no tag.
    const std::size_t tagAt = random() % 3 == 0 ? random() % (ports + 1) : ports + 1;
    // The loop runs one step past the last port, so a protocol or tag at position ports lands
    // after all the ports.
    for (std::size_t p = 0; p <= ports; ++p) {
      if (p == protocolAt) object += R"("protocol": "socks", )";
      if (p == tagAt) object += R"("tag": "socks", )";
      // Ports are 1000 + p, with zero to seven spaces after the colon.
      if (p < ports) object += "\"port\":" + std::string(random() % 8, ' ') + std::to_string(1000 + p) + ", ";
    }
    object += R"("x": 1})";
    // Each object is checked inside an inbounds array and as the whole text.
    for (const std::string& config : {R"({"inbounds": [)" + object + "]}", object}) {
      ASSERT_EQ(FindSocksPort(config, quiet), testing::ReferenceTunnelSocksPort(config)) << config;
    }
  }
}

// Leading zeros are allowed. Anything above 65535 is rejected, including 4294967297, which is 2^32
// + 1.
TEST(ReadPort, RangeAndLength) {
  EXPECT_EQ(text::ReadPort("0"), std::uint16_t{0});
  EXPECT_EQ(text::ReadPort("65535"), std::uint16_t{65535});
  EXPECT_EQ(text::ReadPort("000000000000000443"), std::uint16_t{443});
  EXPECT_FALSE(text::ReadPort("65536").has_value());
  EXPECT_FALSE(text::ReadPort("4294967297").has_value());  // would wrap to 1 as 32 bits
  EXPECT_FALSE(text::ReadPort("99999999999999999999999").has_value());
  EXPECT_FALSE(text::ReadPort("").has_value());
}

TEST(ResolveIPv4, DottedTextPassesWithoutLookup) {
  EXPECT_EQ(ResolveIPv4("999.1.1.1"), "999.1.1.1");
  EXPECT_EQ(ResolveIPv4("203.0.113.5"), "203.0.113.5");
}

// Needs a resolver that knows localhost. An empty name gives an empty result.
TEST(ResolveIPv4, LocalhostResolvesAndAnEmptyNameDoesNot) {
  EXPECT_EQ(ResolveIPv4("localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveIPv4(""), "");
}

}  // namespace
}  // namespace corvane
