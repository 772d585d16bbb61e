// Parse -> rewrite -> parse: realistic configurations stay JSON after every rewrite, and the
// only difference is the inserted blocks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/proxy/proxy_config_text.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"

namespace corvane {
namespace {

using nlohmann::json;

// One realistic configuration together with what both tests expect of it. An empty server means
// the test expects no direct rule for the server. Samples without a SOCKS inbound expect port
// 10807.
struct Sample {
  const char* name;
  std::string text;
  std::string server;       // the address the routing rule must name
  std::uint16_t socksPort;  // what both modes must find as the SOCKS inbound's port
};

// The samples cover missing, empty or rule-less routing, an existing api inbound and api member, a
// user policy, meta placed mid-document, braces and quotes inside strings, and an escaped quote in
// the address.
std::vector<Sample> Samples() {
  return {
      {"vless with everything", R"({
  "log": {"loglevel": "warning", "access": "C:\\logs\\a{b}.log"},
  "corvaneMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["10.0.0.0/8", "192.168.0.0/16"]},
  "dns": {"servers": ["9.9.9.9"]},
  "inbounds": [
    {"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}},
    {"tag": "http", "port": 10809, "listen": "127.0.0.1", "protocol": "http"}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example.com", "port": 443,
                             "users": [{"id": "0b6d1b43-1b7e-4c53-9a0c-7f7c6c0b8a11", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"serverName": "www.example.com", "publicKey": "k", "shortId": "ab"}}},
    {"tag": "direct", "protocol": "freedom"},
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}
})",
       "vpn.example.com", 10808},
      {"vmess without routing or dns", R"({
  "inbounds": [{"tag": "in_proxy", "port": 2080, "protocol": "socks"}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vmess", "settings": {"vnext": [{"address": "203.0.113.9", "port": 8443, "users": [{"id": "u", "alterId": 0}]}]}},
    {"tag": "direct", "protocol": "freedom", "settings": {}}
  ]
})",
       "203.0.113.9", 2080},
      {"trojan with routing but no rules", R"({"outbounds": [{"protocol": "trojan", "tag": "proxy", "settings": {"servers": [{"address": "[2001:db8::5]:443", "password": "p"}]}},
 {"protocol": "freedom", "tag": "direct"}], "routing": {"domainStrategy": "IPOnDemand"}, "inbounds": [{"port": 1080, "protocol": "socks"}]})",
       "2001:db8::5", 1080},
      {"shadowsocks with its own api and empty rules", R"({
  "stats": {}, "api": {"tag": "api", "services": ["StatsService"]}, "policy": {"levels": {}},
  "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 10086, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1"}},
               {"port": 1081, "protocol": "socks"}],
  "outbounds": [{"protocol": "shadowsocks", "tag": "proxy", "settings": {"servers": [{"address": "ss.example.net", "port": 8388, "method": "aes-256-gcm", "password": "x"}]}},
                {"protocol": "freedom", "tag": "direct"}, {"protocol": "dns", "tag": "dns-out"}],
  "routing": {"rules": []}
})",
       "ss.example.net", 1081},
      {"wireguard with empty inbounds and routing", R"({"inbounds": [], "routing": {},
  "outbounds": [{"protocol": "wireguard", "tag": "proxy", "settings": {"secretKey": "s", "peers": [{"publicKey": "p", "endpoint": "wg.example.net:51820"}]}},
                {"protocol": "freedom", "tag": "direct"}]})",
       "wg.example.net", 10807},
      {"meta in the middle, nothing else", R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "1.2.3.4"}]}}],
  "corvaneMeta": {"panelHost": "10.1.2.3"},
  "inbounds": [{"protocol": "socks", "port": 1}]})",
       "1.2.3.4", 1},
      {"empty document", "{}", "", 10807},
      // The most common layout: ports first, an HTTP inbound beside the SOCKS one, the user's own
      // DNS forwarder inbound and policy, a server port equal to a local one.
      {"ports first, dns forwarder, own policy", R"({
  "log": {"loglevel": "warning"},
  "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300}}},
  "inbounds": [
    {"port": 10809, "listen": "127.0.0.1", "protocol": "http", "tag": "http"},
    {"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"auth": "noauth", "udp": true}, "tag": "socks"},
    {"port": 5353, "listen": "127.0.0.1", "protocol": "dokodemo-door", "settings": {"address": "1.1.1.1", "port": 53, "network": "udp"}, "tag": "dns-in"}
  ],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "2001:db8::9", "port": 10808, "users": [{"id": "u", "encryption": "none"}]}]}},
    {"protocol": "freedom", "tag": "direct"}
  ],
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [{"type": "field", "inboundTag": ["dns-in"], "outboundTag": "direct"}]}
})",
       "2001:db8::9", 10808},
      {"compact, untagged, meta with braces and quotes in its strings",
       R"({"corvaneMeta":{"panelHost":"panel.example.org","note":"}{\"]"},"inbounds":[{"port":1090,"protocol":"socks"},{"port":1091,"protocol":"http"}],)"
       R"("outbounds":[{"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"198.51.100.20","port":443,"password":"p}\""}]}},{"protocol":"freedom","tag":"direct"}]})",
       "198.51.100.20", 1090},
      {"escaped quote in the address", R"({"inbounds": [{"port": 1092, "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "h\"q", "port": 443}]}}, {"protocol": "freedom", "tag": "direct"}]})",
       "", 1092},
  };
}

// Rule that sends the api inbound to the api outbound tag. It always comes first among the
// injected rules.
json ApiRule() { return {{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}}; }
json DirectRule(const std::string& kind, const std::string& host) {
  return {{"type", "field"}, {kind, {host}}, {"outboundTag", "direct"}};
}

// Returns the injected rules in their expected order: api, then server (skipped when empty),
// panel, the two DNS resolvers, and a catch-all to proxy. A host that either address check accepts
// gets an "ip" rule, and any other host a "domain" rule.
json InjectedRules(const std::string& server, const std::string& panel) {
  json rules = json::array({ApiRule()});
  const auto kind = [](const std::string& h) { return LooksLikeIPv4(h) || LooksLikeIPv6(h) ? "ip" : "domain"; };
  if (!server.empty()) rules.push_back(DirectRule(kind(server), server));
  rules.push_back(DirectRule(kind(panel), panel));
  rules.push_back({{"type", "field"}, {"ip", {"8.8.8.8", "1.1.1.1"}}, {"outboundTag", "direct"}});
  rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}});
  return rules;
}

// A plain substring test on the raw text that ignores JSON structure.
bool Has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

TEST(RewriteJson, TunnelRewriteAddsOnlyItsBlocks) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    const json original = json::parse(sample.text);
    std::string config = sample.text;
    // ParseTunnelMeta edits config in place. The next checks require the corvaneMeta member to be
    // gone, every other member untouched and the text still valid JSON.
    const TunnelMeta meta = ParseTunnelMeta(config);
    ASSERT_TRUE(json::accept(config)) << config;
    json before = original;
    before.erase("corvaneMeta");
    EXPECT_EQ(json::parse(config), before);
    if (original.contains("corvaneMeta")) {
      EXPECT_EQ(meta.panelHost, original["corvaneMeta"]["panelHost"]);
    }

    const text::LineSink quiet = [](const std::string&) {};
    const std::string rewritten = PrepareTunnelConfig(meta.panelHost, config, quiet, quiet);
    ASSERT_TRUE(json::accept(rewritten)) << rewritten;
    const json after = json::parse(rewritten);
    // When the meta has no panelHost, the built-in host is the one expected in the panel rule.
    const std::string panel = meta.panelHost.empty() ? kBuiltInPanelHost : meta.panelHost;

    // This is asked of the stripped configuration, not of the rewritten one.
    EXPECT_EQ(FindSocksPort(config, quiet), sample.socksPort);
    for (const auto& [key, value] : after.items()) {
      // routing, inbounds and policy may change and are each checked below. Every other member the
      // user wrote must come back equal.
      if (before.contains(key) && key != "routing" && key != "inbounds" && key != "policy") {
        EXPECT_EQ(value, before[key]) << key;
      }
    }
    if (before.contains("policy")) {
      // The user's policy, with the outbound counters switched on where it did not say.
      json policy = before["policy"];
      for (const char* key : {"statsOutboundUplink", "statsOutboundDownlink"}) {
        // operator[] creates a missing system object, so a policy without one is expected to gain
        // it with both counters true. A counter the user already set, even to false, is kept.
        if (!policy["system"].contains(key)) policy["system"][key] = true;
      }
      EXPECT_EQ(after["policy"], policy);
    }
    const std::pair<const char*, json> blocks[] = {
        {"stats", json::object()},
        {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
        {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
        {"dns", {{"servers", {"8.8.8.8", "1.1.1.1"}}}},
    };
    for (const auto& [key, value] : blocks) {
      // A block is expected with its default value only when its quoted name appears nowhere in
      // the text, including nested or as a value. The shadowsocks sample's "protocol": "dns"
      // therefore skips the dns check.
      if (Has(config, (std::string("\"") + key + "\"").c_str())) continue;
      EXPECT_EQ(after[key], value) << key;
    }

    // A missing routing becomes {"domainStrategy": "IPIfNonMatch"}. An existing routing, even the
    // empty {} of the wireguard sample, keeps its own members and gains no strategy.
    json expectedRouting = before.value("routing", json{{"domainStrategy", "IPIfNonMatch"}});
    json rules = InjectedRules(sample.server, panel);
    // Injected rules come first and the user's rules follow in their own order. The first sample's
    // geoip:private rule therefore ends up after the catch-all.
    for (const json& rule : expectedRouting.value("rules", json::array())) rules.push_back(rule);
    expectedRouting["rules"] = rules;
    EXPECT_EQ(after["routing"], expectedRouting);

    if (before.contains("inbounds")) {
      json inbounds = before["inbounds"];
      bool apiInbound = false;
      // An inbound already tagged api, as in the shadowsocks sample, suppresses the insertion.
      // Otherwise the API inbound is expected at the front, even of an empty array.
      for (const json& inbound : inbounds) apiInbound = apiInbound || (inbound.contains("tag") && inbound["tag"] == "api");
      if (!apiInbound) {
        inbounds.insert(inbounds.begin(), json{{"tag", "api"},
                                               {"port", 10086},
                                               {"listen", "127.0.0.1"},
                                               {"protocol", "dokodemo-door"},
                                               {"settings", {{"address", "127.0.0.1"}}}});
      }
      EXPECT_EQ(after["inbounds"], inbounds);
    }
    std::size_t added = 0;
    for (const auto& item : after.items()) added += before.contains(item.key()) ? 0 : 1;
    // after.size() equals the number of before's keys still present plus added. So this check
    // passes only if no member of before was dropped.
    EXPECT_EQ(after.size(), before.size() + added);
  }
}

TEST(RewriteJson, ProxyPreparationAddsOnlyItsMembers) {
  // The first callable returns false only for 10808 and 10085, and the second always offers 41000.
  // The expected api listen address below shows ChooseApiPort settling on 41000 with these
  // answers.
  const PortQuestions ports{[](std::int32_t port) { return port != 10808 && port != 10085; },
                            [] { return std::uint16_t{41000}; }};
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    const json before = json::parse(sample.text);
    std::string config = sample.text;
    const PortMove moved = MoveTakenPorts(config, ports);
    ASSERT_TRUE(json::accept(config)) << config;
    // Only the inbound listening on the taken port moves.
    json inbounds = before.value("inbounds", json::array());
    for (json& inbound : inbounds) {
      // Only inbound ports are touched. The "ports first" sample's server port 10808 in outbounds
      // must stay as it is, which the member loop below checks.
      if (inbound.value("port", 0) == 10808) inbound["port"] = 41000;
    }
    // kChanged must be reported exactly when some inbound had port 10808.
    EXPECT_EQ(moved == PortMove::kChanged, inbounds != before.value("inbounds", json::array()));
    if (before.contains("inbounds")) {
      EXPECT_EQ(json::parse(config)["inbounds"], inbounds);
    }
    AddStatsMembers(config);
    ASSERT_TRUE(json::accept(config)) << config;
    // A configuration that already has an api member, such as the shadowsocks sample, keeps it and
    // skips the insertion.
    if (!HasApiMember(config)) {
      ASSERT_TRUE(InsertApiMember(config, ChooseApiPort(ports)));
      ASSERT_TRUE(json::accept(config)) << config;
      EXPECT_EQ(json::parse(config)["api"],
                (json{{"tag", "api"},
                      {"listen", "127.0.0.1:41000"},
                      {"services", {"HandlerService", "StatsService", "LoggerService"}}}));
      // The address must read back from the text exactly as it was written.
      EXPECT_EQ(ApiAddressFromText(config), "127.0.0.1:41000");
    }
    const json after = json::parse(config);
    for (const auto& [key, value] : before.items()) {
      // Every member present beforehand except inbounds and policy, including an existing stats or
      // api member, must be unchanged.
      if (key != "inbounds" && key != "policy") {
        EXPECT_EQ(after[key], value) << key;
      }
    }
    if (before.contains("policy")) {
      json policy = before["policy"];
      for (const char* key : {"statsOutboundUplink", "statsOutboundDownlink"}) {
        if (!policy["system"].contains(key)) policy["system"][key] = true;
      }
      EXPECT_EQ(after["policy"], policy);
    }
    // The SOCKS port follows the move only when the SOCKS inbound itself was on 10808. The first
    // and the "ports first" samples therefore expect 41000, and the others their own port.
    EXPECT_EQ(SocksPortOf(config), moved == PortMove::kChanged && sample.socksPort == 10808 ? 41000 : sample.socksPort);
    if (!before.contains("stats")) {
      EXPECT_EQ(after["stats"], json::object());
    }
    // Unlike the tunnel rewrite, a fresh policy here also switches on the two inbound counters.
    if (!before.contains("policy")) {
      EXPECT_EQ(after["policy"], (json{{"system",
                                        {{"statsInboundUplink", true},
                                         {"statsInboundDownlink", true},
                                         {"statsOutboundUplink", true},
                                         {"statsOutboundDownlink", true}}}}));
    }
  }
}

}  // namespace
}  // namespace corvane
