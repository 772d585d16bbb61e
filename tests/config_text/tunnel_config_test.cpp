/*
 * Exercises the text-level rewriting of an Xray-style JSON configuration string. ParseTunnelMeta
 * reads a "corvaneMeta" block and cuts it out of the string in place. BuildDirectRules renders
 * hosts as "direct" routing rules, and InjectRoutingRules splices rule text into the "routing"
 * member. PrepareTunnelConfig returns the whole rewritten configuration and reports progress
 * through an error sink and a log sink. Expected outputs are compared byte for byte, so whitespace
 * and comma placement are part of what is checked. One randomized test compares the parsed values
 * with regular-expression references.
 */
#include "core/tunnel/tunnel_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config_text/line_collector.h"
#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

using testing::Lines;

// Copies the list into a vector through begin()/end(), so gtest can compare it with a literal
// vector and print both sides on a mismatch.
std::vector<std::string> Entries(const BypassList& list) { return {list.begin(), list.end()}; }

TEST(ParseTunnelMeta, WithoutTheBlockNothingChanges) {
  // A top-level "panelHost" outside any block is not read: only values inside "corvaneMeta" fill
  // the result, and without the block the text must stay byte-identical.
  std::string config = R"({"panelHost": "p.example", "outbounds": []})";
  const std::string before = config;
  const TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(config, before);
  EXPECT_EQ(meta.panelHost, "");
  EXPECT_TRUE(meta.bypassSubnets.empty());
}

TEST(ParseTunnelMeta, BlockRemovedAsFirstMiddleAndLastMember) {
  const std::string meta = R"("corvaneMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["10.0.0.0/8"]})";
  // Each pair is input and expected text. As first or middle member, the block goes together with
  // its following comma and the whitespace after it, while the indentation before it stays. As
  // last member, the comma before it and the newline after it go, so "]" meets "}". Case five
  // shows that spaces before the comma and CRLF/tab runs after it are cut too.
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  " + meta + ",\n  \"log\": {},\n  \"outbounds\": []\n}", "{\n  \"log\": {},\n  \"outbounds\": []\n}"},
      {"{\n  \"log\": {},\n  " + meta + ",\n  \"outbounds\": []\n}", "{\n  \"log\": {},\n  \"outbounds\": []\n}"},
      {"{\n  \"log\": {},\n  \"outbounds\": [],\n  " + meta + "\n}", "{\n  \"log\": {},\n  \"outbounds\": []}"},
      {"{" + meta + "}", "{}"},
      {"{\r\n\t" + meta + " ,\r\n\t\"a\": 1}", "{\r\n\t\"a\": 1}"},
  };
  // Wherever the block sits, the values read from it must be the same.
  for (const auto& [input, expected] : cases) {
    std::string config = input;
    const TunnelMeta read = ParseTunnelMeta(config);
    EXPECT_EQ(config, expected) << input;
    EXPECT_EQ(read.panelHost, "panel.example.org");
    EXPECT_EQ(Entries(read.bypassSubnets), std::vector<std::string>{"10.0.0.0/8"});
  }
}

TEST(ParseTunnelMeta, KeysIgnoreCaseButTheBlockNameDoesNot) {
  // Key lookup inside the block ignores case, so "PANELHOST" and "BypassSubnets" are both read.
  std::string config = R"({"corvaneMeta": {"PANELHOST": "p.example", "BypassSubnets": ["a"]}, "x": 1})";
  TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(meta.panelHost, "p.example");
  EXPECT_EQ(Entries(meta.bypassSubnets), std::vector<std::string>{"a"});
  // The comma after the block is cut, but the single space that followed it stays, hence "{ " in
  // the result.
  EXPECT_EQ(config, R"({ "x": 1})");

  // The block name itself must match exactly: "CorvaneMeta" is not recognised, so nothing is read
  // or cut.
  config = R"({"CorvaneMeta": {"panelHost": "p.example"}, "x": 1})";
  const std::string before = config;
  meta = ParseTunnelMeta(config);
  EXPECT_EQ(meta.panelHost, "");
  EXPECT_EQ(config, before);
}

TEST(ParseTunnelMeta, BypassListEntriesAreRawAndEmptyOnesSkipped) {
  // An empty string is dropped, while the entry with surrounding spaces is kept untrimmed. The
  // block was the only member, so "{}" remains.
  std::string config =
      R"({"corvaneMeta": {"bypassSubnets": ["10.0.0.0/8", "", "192.168.0.0/16", " 172.16.0.0/12 "]}})";
  const TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(Entries(meta.bypassSubnets), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", " 172.16.0.0/12 "}));
  EXPECT_EQ(config, "{}");
}

TEST(ParseTunnelMeta, BlocksThatCannotBeCutCleanlyStay) {
  // Each input must come back unchanged: an unclosed block, a member whose value is not an object,
  // and the name appearing only inside a string value.
  for (const std::string& input : {
           std::string(R"({"a": 1, "corvaneMeta": {"panelHost": "p.example")"),    // braces never balance
           std::string(R"({"corvaneMeta": null, "outbounds": [{"tag": "proxy"}]})"),  // not an object
           std::string(R"({"note": "corvaneMeta"})"),                                // only a word in a value
       }) {
    std::string config = input;
    ParseTunnelMeta(config);
    EXPECT_EQ(config, input);
  }
  // Reading does not depend on the cut: the unbalanced block still yields its panelHost even
  // though the text is left as it was.
  std::string config = R"({"a": 1, "corvaneMeta": {"panelHost": "p.example")";
  EXPECT_EQ(ParseTunnelMeta(config).panelHost, "p.example");
}

// Braces, brackets and escaped quotes inside the block's strings do not end the block.
TEST(ParseTunnelMeta, BracesInsideStringsDoNotCount) {
  // Every input is followed by its expected text. Quotes toggle string scanning and a backslash
  // skips the next character, so "q\"}" stays inside the string. "b\\" ends at its second quote.
  // Brackets and braces inside strings do not change the depth count.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"corvaneMeta": {"panelHost": "a}b"}, "outbounds": []})", R"({ "outbounds": []})"},
      {R"({"corvaneMeta": {"panelHost": "a{b"}, "outbounds": []})", R"({ "outbounds": []})"},
      {R"({"corvaneMeta": {"panelHost": "p.example", "note": "}}]]{"}, "outbounds": []})", R"({ "outbounds": []})"},
      {R"({"corvaneMeta": {"note": "q\"}", "panelHost": "p.example"}, "outbounds": []})", R"({ "outbounds": []})"},
      {R"({"corvaneMeta": {"note": "b\\", "x": {"y": "}"}}, "outbounds": []})", R"({ "outbounds": []})"},
      {R"({"log": {}, "corvaneMeta": {"bypassSubnets": ["10.0.0.0/8", "]}"]}})", R"({"log": {}})"},
      // A string that never ends: the block never closes, so it stays.
      {R"({"corvaneMeta": {"panelHost": "a}b, "outbounds": []})", R"({"corvaneMeta": {"panelHost": "a}b, "outbounds": []})"},
  };
  for (const auto& [input, expected] : cases) {
    std::string config = input;
    ParseTunnelMeta(config);
    EXPECT_EQ(config, expected) << input;
  }
}

// The reference for panelHost is the first capture of the panel pattern, or empty when there is
// none. The reference for the bypass list is every non-empty quoted string inside the first
// bracketed list after "bypassSubnets". The generator is seeded with 99, so all 2000 runs are
// repeatable.
TEST(ParseTunnelMeta, ValuesReadAsTheirPatternsGiveThem) {
  testing::TextGenerator generator(99);
  const std::regex panel = testing::Ecma(R"re("panelHost"\s*:\s*"([^"]+)")re", true);
  const std::regex bypass = testing::Ecma(R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", true);
  const std::regex entry = testing::Ecma(R"re("([^"]*)")re");
  for (int i = 0; i < 2000; ++i) {
    // The generated body goes inside a well-formed block, so only the reading of values is under
    // test, not the cut.
    std::string config = "{\"corvaneMeta\": {" + generator.Next({"\"panelHost\"", "\"bypassSubnets\""}, {}) + "}}";
    const std::string original = config;
    const TunnelMeta meta = ParseTunnelMeta(config);
    EXPECT_EQ(meta.panelHost, testing::RegexGroup(original, panel).value_or("")) << original;
    std::vector<std::string> entries;
    if (const auto list = testing::RegexGroup(original, bypass)) {
      for (std::sregex_iterator it(list->begin(), list->end(), entry), end; it != end; ++it) {
        // Empty captures are skipped because the parser drops empty entries.
        if ((*it)[1].length() > 0) entries.push_back((*it)[1]);
      }
    }
    EXPECT_EQ(Entries(meta.bypassSubnets), entries) << original;
    EXPECT_EQ(meta.bypassSubnets.size(), entries.size()) << original;
    if (!entries.empty()) {
      EXPECT_EQ(meta.bypassSubnets.back(), entries.back()) << original;
    }
  }
}

// Each host that is kept becomes one rule object, indented four spaces and followed by ",\n". The
// caller can therefore append more rules after it.
TEST(BuildDirectRules, IpOrDomainPerHostEmptyOnesSkipped) {
  // With no hosts, or only empty ones, no text at all is produced.
  EXPECT_EQ(BuildDirectRules({}), "");
  EXPECT_EQ(BuildDirectRules({"", ""}), "");
  // IP literals of either family get an "ip" rule: a "domain" rule never matches an address.
  const std::pair<const char*, const char*> kinds[] = {
      {"2001:db8::5", "ip"},  {"::ffff:192.0.2.1", "ip"}, {"2001:db8:0:0:0:0:0:5", "ip"}, {"::1", "ip"},
      {"198.51.100.7", "ip"}, {"vpn.example.com", "domain"}, {"2001:db8::5::1", "domain"}, {"fe80::1%eth0", "domain"},
  };
  // "2001:db8::5::1" has two "::" and "fe80::1%eth0" carries a zone suffix. Neither is accepted as
  // an IP literal, so both fall back to a "domain" rule.
  for (const auto& [host, kind] : kinds) {
    EXPECT_EQ(BuildDirectRules({host}), std::string("    {\n      \"type\": \"field\",\n      \"") + kind + "\": [\"" + host +
                                            "\"],\n      \"outboundTag\": \"direct\"\n    },\n")
        << host;
  }
  // A host holding a backslash or a quote would break the JSON: it gets no rule.
  EXPECT_EQ(BuildDirectRules({"h\\", "h\"q", "a\\\"b"}), "");
  // Hosts keep their input order, and an empty host between two others leaves no gap or stray
  // comma.
  EXPECT_EQ(BuildDirectRules({"203.0.113.5", "", "panel.example.org"}),
            "    {\n      \"type\": \"field\",\n      \"ip\": [\"203.0.113.5\"],\n      \"outboundTag\": \"direct\"\n    },\n"
            "    {\n      \"type\": \"field\",\n      \"domain\": [\"panel.example.org\"],\n      \"outboundTag\": \"direct\"\n    },\n");
}

// The fixed rules that open and close the injected list around the direct rules. The closing text
// has no trailing comma, so it can be followed by "\n  ]" or by ",\n" and the rules already
// present.
const char* const kApiRuleText = "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
const char* const kClosingRulesText =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      \"outboundTag\": \"direct\"\n    },\n"
    "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    }";

TEST(InjectRoutingRules, EachPlaceTheRulesGo) {
  // The server host "s.example" is listed first and the panel host second, matching the order
  // InjectRoutingRules is expected to produce from its arguments.
  const std::string direct = BuildDirectRules({"s.example", "p.example"});
  const std::string rules = kApiRuleText + direct + kClosingRulesText;
  struct Case {
    std::string input;
    std::string expected;
  };
  // Without "routing", a new member with domainStrategy "IPIfNonMatch" is inserted right after the
  // opening brace. An existing routing object gets a "rules" array at its start and keeps its own
  // domainStrategy. Existing rules are kept after the new ones, joined by ",\n". Inside an empty
  // array, the original " ]" whitespace stays.
  const Case cases[] = {
      {R"({"outbounds": []})", "{\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" + rules +
                                   "\n  ]\n},\"outbounds\": []}"},
      {"{}", "{\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" + rules + "\n  ]\n}}"},
      {R"({"routing": {"domainStrategy": "AsIs"}})",
       "{\"routing\": {\n  \"rules\": [\n" + rules + "\n  ],\"domainStrategy\": \"AsIs\"}}"},
      {R"({"routing": {}})", "{\"routing\": {\n  \"rules\": [\n" + rules + "\n  ]}}"},
      {R"({"routing": {"rules": [{"outboundTag": "block"}]}})",
       "{\"routing\": {\"rules\": [\n" + rules + ",\n{\"outboundTag\": \"block\"}]}}"},
      {R"({"routing": {"rules": [ ]}})", "{\"routing\": {\"rules\": [\n" + rules + "\n ]}}"},
  };
  for (const Case& c : cases) {
    std::string config = c.input;
    EXPECT_TRUE(InjectRoutingRules(config, "s.example", {"p.example"})) << c.input;
    EXPECT_EQ(config, c.expected) << c.input;
  }
}

TEST(InjectRoutingRules, RefusesWithoutHostsOrWithoutAnAnchor) {
  // With no server host and no panel hosts there is nothing to add, so it returns false and leaves
  // the text alone.
  std::string config = "{}";
  EXPECT_FALSE(InjectRoutingRules(config, "", {}));
  EXPECT_EQ(config, "{}");
  // A top-level array, "routing" appearing only as an array element, and a "rules" value that is
  // not an array all give no insertion point, so the result is false and the text is unchanged.
  for (const std::string& input : {std::string("[1, 2]"), std::string(R"(["routing"])"),
                                  std::string(R"({"routing": {"rules": {}}})")}) {
    config = input;
    EXPECT_FALSE(InjectRoutingRules(config, "s.example", {})) << input;
    EXPECT_EQ(config, input);
  }
  // A panel host alone is enough to succeed, and an empty server host contributes no rule.
  config = "{}";
  EXPECT_TRUE(InjectRoutingRules(config, "", {"p.example"}));
  EXPECT_EQ(config.find("s.example"), std::string::npos);
}

TEST(PrepareTunnelConfig, WholeRewriteByteForByte) {
  const std::string config =
      "{\n  \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"listen\": \"[::1]\", \"protocol\": \"socks\"}],\n"
      "  \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"203.0.113.5\", \"port\": 443}]}},"
      " {\"protocol\": \"freedom\", \"tag\": \"direct\"}]\n}";
  const std::string expected = R"json({
"routing": {
  "domainStrategy": "IPIfNonMatch",
  "rules": [
    {
      "type": "field",
      "inboundTag": ["api"],
      "outboundTag": "api"
    },
    {
      "type": "field",
      "ip": ["203.0.113.5"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "domain": ["panel.example.org"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "ip": ["8.8.8.8", "1.1.1.1"],
      "outboundTag": "direct"
    },
    {
      "type": "field",
      "network": "tcp,udp",
      "outboundTag": "proxy"
    }
  ]
},
"dns": {
  "servers": [
    "8.8.8.8",
    "1.1.1.1"
  ]
},
"api": { "tag": "api", "services": ["StatsService"] },
"policy": { "system": { "statsOutboundUplink": true, "statsOutboundDownlink": true } },
"stats": {},
  "inbounds": [
    {
      "tag": "api",
      "port": 10086,
      "listen": "127.0.0.1",
      "protocol": "dokodemo-door",
      "settings": { "address": "127.0.0.1" }
    },{"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],
  "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}, {"protocol": "freedom", "tag": "direct"}]
})json";
  // The two collectors capture each sink separately, so the test can check which lines go to the
  // error sink and which to the log.
  Lines err;
  Lines log;
  EXPECT_EQ(PrepareTunnelConfig("panel.example.org", config, err.sink(), log.sink()), expected);
  EXPECT_EQ(err.lines, (std::vector<std::string>{
                           "VPN Service: Extracted server address: 203.0.113.5",
                           "VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)",
                           "VPN Service: Added routing rules - VPN server (203.0.113.5) + app panel -> direct, all other -> proxy",
                       }));
  EXPECT_EQ(log.lines, std::vector<std::string>{"Xray routing rules injected (api/stats + bypass)"});
}

// The mere presence of a word anywhere suppresses its block: "policy" only as a value, "dns" and
// "api" only as tags. The "api"-tagged inbound also suppresses the 10086 inbound. The outbound
// "address" "h.example" becomes the server rule.
TEST(PrepareTunnelConfig, PresenceOfWordsAnywhereSkipsTheirBlocks) {
  const std::string config =
      R"({"stats": {}, "x": "policy", "inbounds": [{"tag": "api", "protocol": "dokodemo-door"}], )"
      R"("outbounds": [{"tag": "dns", "address": "h.example"}]})";
  Lines err;
  Lines log;
  const std::string result = PrepareTunnelConfig("", config, err.sink(), log.sink());
  for (const char* block : {"\n\"stats\": {},", "\n\"policy\": {", "\n\"api\": {", "\n\"dns\": {"}) {
    EXPECT_EQ(result.find(block), std::string::npos) << block;
  }
  EXPECT_EQ(result.find("\"port\": 10086"), std::string::npos);
  // The built-in panel host when the configuration names none.
  EXPECT_NE(result.find(std::string("\"domain\": [\"") + kBuiltInPanelHost + "\"]"), std::string::npos);
  EXPECT_NE(result.find("\"domain\": [\"h.example\"]"), std::string::npos);
  EXPECT_EQ(err.lines.size(), 2u);  // address and routing; no DNS line
}

TEST(PrepareTunnelConfig, ListenReplacementOnlyForBracketedV6Loopback) {
  const std::string config =
      R"({"dns":1,"stats":1,"policy":1,"api":1,"routing":{"rules":[]},"inbounds":[{"tag":"api","listen" :  "[::1]"},{"listen":"::1"},{"listen":"0.0.0.0"},{"listen":"[::1]"}]})";
  Lines err;
  Lines log;
  const std::string result = PrepareTunnelConfig("p.example", config, err.sink(), log.sink());
  const std::size_t inbounds = result.find("\"inbounds\"");
  EXPECT_EQ(result.substr(inbounds),
            R"("inbounds":[{"tag":"api","listen": "127.0.0.1"},{"listen":"::1"},{"listen":"0.0.0.0"},{"listen": "127.0.0.1"}]})");
}

// The statistics inbound is added unless an inbound is tagged "api": a user's own
// dokodemo-door inbound (a DNS forwarder, say) does not serve the statistics API.
TEST(PrepareTunnelConfig, StatisticsInboundUnlessAnInboundIsTaggedApi) {
  // Each config is paired with whether the statistics inbound should be added. Only a "tag": "api"
  // member of an inbound object suppresses it, even when that tag is split across lines with a
  // tab. A commented-out entry, an outbound tag, a nested settings tag or a top-level tag does
  // not.
  const std::pair<std::string, bool> cases[] = {
      {R"({"inbounds": [{"tag": "dns-in", "port": 5353, "protocol": "dokodemo-door", "settings": {"address": "1.1.1.1", "port": 53}},
                        {"port": 10808, "protocol": "socks"}]})",
       true},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks"}], "note": "dokodemo-door"})", true},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks"}], "outbounds": [{"tag": "api", "protocol": "freedom"}]})", true},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks", "settings": {"tag": "api"}}]})", true},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks"}, {"tag": "api", "port": 10086, "protocol": "dokodemo-door"}]})", false},
      {"{\n  \"inbounds\": [\n    {\n      \"listen\": \"127.0.0.1\",\n      \"port\": 10086,\n      \"tag\": \"api\"\n    }\n  ]\n}", false},
      {R"({"inbounds": [{"tag"
                          :	"api", "port": 10086}]})", false},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks"} /* , {"tag": "api", "port": 10086} */], "api": {}})", true},
      {R"({"inbounds": [{"port": 10808, "protocol": "socks"}], "tag": "api"})", true},
  };
  for (const auto& [config, added] : cases) {
    Lines err;
    Lines log;
    const std::string result = PrepareTunnelConfig("p.example", config, err.sink(), log.sink());
    const std::size_t inbounds = result.find("\"inbounds\"");
    ASSERT_NE(inbounds, std::string::npos) << config;
    // The added inbound must come right after the "[" of the inbounds array, so comparing that
    // position with its opening text tells whether it was prepended.
    const std::string head = "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,";
    EXPECT_EQ(result.compare(result.find('[', inbounds) + 1, head.size(), head) == 0, added) << config;
  }
}

// A policy of the user's own gets the two keys that switch the outbound counters on, in its
// "system" object (made when there is none); keys already written stay as they are.
TEST(PrepareTunnelConfig, UserPolicyGetsTheOutboundCounterKeys) {
  const std::string keys = R"( "statsOutboundUplink": true, "statsOutboundDownlink": true)";
  // Each member is paired with its expected rewrite. Missing keys are inserted at the start of
  // "system", or a new "system" object is made as the first policy member. A key already present
  // is not written again, whatever its value.
  const std::pair<std::string, std::string> cases[] = {
      {R"("policy": {"levels": {"0": {"handshake": 4}}})", R"("policy": { "system": {)" + keys + R"( },"levels": {"0": {"handshake": 4}}})"},
      {R"("policy": {})", R"("policy": { "system": {)" + keys + " }}"},
      {R"("policy": {"system": {"statsInboundUplink": true}})", R"("policy": {"system": {)" + keys + R"(,"statsInboundUplink": true}})"},
      {R"("policy": {"system": {}})", R"("policy": {"system": {)" + keys + "}}"},
      {R"("policy": {"system": {"statsOutboundUplink": true}})",
       R"("policy": {"system": { "statsOutboundDownlink": true,"statsOutboundUplink": true}})"},
      {R"("policy": {"system": {"statsOutboundUplink": false, "statsOutboundDownlink": false}})",
       R"("policy": {"system": {"statsOutboundUplink": false, "statsOutboundDownlink": false}})"},
      // Not the document's policy member: nothing to extend.
      {R"("x": {"policy": {}})", R"("x": {"policy": {}})"},
  };
  for (const auto& [member, expected] : cases) {
    // Every other block is already present, so the policy member is the only part of the config
    // that can change.
    const std::string config = R"({"stats": {}, "api": {}, "dns": {}, "routing": {"rules": []}, )" + member + "}";
    Lines err;
    Lines log;
    const std::string result = PrepareTunnelConfig("p.example", config, err.sink(), log.sink());
    // The last "routing" key is the config's own, and the text after its "]}, " is the rewritten
    // policy member plus the closing brace.
    const std::size_t at = result.rfind("\"routing\"");
    const std::size_t end = result.find("]}, ", at);
    ASSERT_NE(end, std::string::npos) << result;
    EXPECT_EQ(result.substr(end + 4), expected + "}") << member;
  }
}

// An escaped quote in the server address or the panel host never reaches the rules.
TEST(PrepareTunnelConfig, HostsWithEscapedQuotesGetNoRule) {
  // The vnext address holds an escaped quote, so it is passed over and the next "address" in the
  // text, even one under an unrelated member, is used as the server.
  const std::string config =
      R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h\"q", "port": 443}]}}], "x": {"servers": [{"address": "next.example"}]}})";
  Lines err;
  Lines log;
  const std::string result = PrepareTunnelConfig("p\\\"x", config, err.sink(), log.sink());
  EXPECT_EQ(err.lines.front(), "VPN Service: Extracted server address: next.example");
  EXPECT_NE(result.find(R"("domain": ["next.example"])"), std::string::npos);
  // Neither the quoted server address nor the backslash-quoted panel host may appear as a rule
  // entry.
  EXPECT_EQ(result.find(R"(["h\"])"), std::string::npos);
  EXPECT_EQ(result.find(R"(["p\)"), std::string::npos);
}

// With no object brace the routing injection fails and logs a warning. The listen replacement and
// the address extraction still run, and no DNS line is reported.
TEST(PrepareTunnelConfig, WithoutAnyBraceOnlyTheListenChangesAndTheFailureIsLogged) {
  const std::string config = R"(["listen": "[::1]", "outbounds", "address": "h.example"])";
  Lines err;
  Lines log;
  EXPECT_EQ(PrepareTunnelConfig("", config, err.sink(), log.sink()),
            R"(["listen": "127.0.0.1", "outbounds", "address": "h.example"])");
  EXPECT_EQ(log.lines, std::vector<std::string>{"WARNING: failed to inject Xray routing rules (stats will be 0)"});
  EXPECT_EQ(err.lines, std::vector<std::string>{"VPN Service: Extracted server address: h.example"});
}

}  // namespace
}  // namespace corvane
