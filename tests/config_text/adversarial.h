#pragma once
// Hostile configuration texts of a chosen size: what a recursive search engine dies on.
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

struct NamedText {
  std::string name;
  std::string text;
};

inline std::string Repeat(const std::string& unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

inline std::vector<NamedText> AdversarialTexts(std::size_t size) {
  std::vector<NamedText> texts;
  // One huge gap between every pair of keys the searches join.
  texts.push_back({"huge gap", "{\"corvaneMeta\": {\"panelHost\": \"p.example\"}, \"outbounds\": [{\"protocol\": \"vless\", "
                                   "\"tag\": \"socks-in\", \"inbounds\", \"log\": {" +
                                   std::string(size, 'x') +
                                   "}, \"address\": \"far.example\", \"port\": 1080, \"protocol\": \"socks\"}]}"});
  // Megabytes of white space after keys, before a colon that never comes.
  texts.push_back({"white space after keys",
                   "{\"tag\": \"socks\", \"port\"" + std::string(size / 2, ' ') + "\"address\"" +
                       std::string(size / 2, '\n') + "}"});
  // Thousands of keys, none of them completed the way a search wants.
  texts.push_back({"repeated keys", "{" + Repeat("\"tag\": \"socks\", \"outbounds\", \"address\": 1, \"protocol\": \"socks\", "
                                                 "\"port\": \"x\", \"inbounds\", \"api\"\t, \"log\": [], \"listen\": \"[::2]\", "
                                                 "\"name\": 1, \"vnext\", \"panelHost\": \"\", \"value\": \"v\", 127.0.0.1 , ",
                                                 size) +
                                          "}"});
  // Heads whose tails lie one character beyond every counted gap.
  texts.push_back({"near misses", Repeat("\"outbounds\"" + std::string(2001, ' ') + "\"address\": \"h\" \"protocol\": \"socks\"" +
                                             std::string(501, ' ') + "\"port\": 1",
                                         size)});
  // A string that never ends, and a list that never closes.
  texts.push_back({"unterminated string", "{\"corvaneMeta\": {\"bypassSubnets\": [\"a\", \"panelHost\": \"" +
                                              std::string(size, 'a')});
  // Braces nested millions deep.
  texts.push_back({"deep braces", "{\"corvaneMeta\": {\"log\": " + std::string(size / 2, '{') + std::string(size / 2, '}')});
  // A statistics answer of millions of entries.
  texts.push_back({"many entries", "{\"stat\": [" + Repeat("{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 1},\n", size) + "]}"});
  // Millions of empty entries, and lines that are only a brace.
  texts.push_back({"tiny entries", "{\"stat\": [" + Repeat("{}", size) + "]}\n" + Repeat("}\n", size / 4)});
  return texts;
}

// Texts of a chosen size dense with keys that really match: what the searches that walk the
// whole text (replacements, port moves, statistics entries) spend their time on.
inline std::vector<NamedText> DenseMatchTexts(std::size_t size) {
  const std::string outbounds =
      "\n  ],\n  \"outbounds\": [\n    {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
      "[{\"address\": \"203.0.113.5\", \"port\": 10808, \"users\": [{\"id\": \"u\"}]}]}},\n"
      "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}\n  ]\n}\n";
  std::vector<NamedText> texts;
  // Thousands of local inbounds, each with a "[::1]" listen, a port and a socks protocol,
  // the port written first.
  texts.push_back({"dense inbounds",
                   "{\n  \"log\": {\"loglevel\": \"warning\"},\n  \"inbounds\": [\n" +
                       Repeat("    {\"port\": 10808, \"listen\": \"[::1]\", \"protocol\": \"socks\", "
                              "\"settings\": {\"udp\": true}},\n",
                              size) +
                       "    {\"port\": 10809, \"protocol\": \"http\"}" + outbounds});
  // Thousands of local ports in both forms, pretty-printed.
  texts.push_back({"dense local ports",
                   "{\n  \"inbounds\": [\n" +
                       Repeat("    {\n      \"tag\": \"socks\",\n      \"port\": 10808,\n      \"listen\": "
                              "\"127.0.0.1\",\n      \"protocol\": \"socks\",\n      \"settings\": {\"ip\": "
                              "\"127.0.0.1:10808\", \"listen\": \"127.0.0.1:10808\"}\n    },\n",
                              size) +
                       "    {\"port\": 1}" + outbounds});
  // Thousands of routing rules and servers after the inbounds, as large configurations have them.
  texts.push_back({"dense rules",
                   "{\n  \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"protocol\": \"socks\"}],\n"
                   "  \"routing\": {\"rules\": [\n" +
                       Repeat("    {\"type\": \"field\", \"domain\": [\"domain:a.example\"], \"port\": 443, "
                              "\"outboundTag\": \"direct\"},\n",
                              size) +
                       "    {\"type\": \"field\", \"outboundTag\": \"proxy\"}\n  ]},\n  \"x\": [" + outbounds.substr(1)});
  // A statistics answer as "xray api statsquery" prints it, with many distinct counters.
  std::string stats = "{\n  \"stat\": [\n";
  stats.reserve(size + 200);
  for (std::size_t i = 0; stats.size() < size; ++i) {
    stats += "    {\n      \"name\": \"user>>>" + std::to_string(i % 4096) + "@example.org>>>traffic>>>" +
             (i % 2 ? "downlink" : "uplink") + "\",\n      \"value\": " + std::to_string(1000 + i) + "\n    },\n";
  }
  stats += "    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n      \"value\": 7\n    }\n  ]\n}\n";
  texts.push_back({"dense statistics", std::move(stats)});
  // A statistics answer whose every entry names a counter of its own, written compactly.
  std::string names = "{\"stat\": [\n";
  names.reserve(size + 200);
  for (std::size_t i = 0; names.size() < size; ++i) {
    names += "{\"name\": \"user>>>" + std::to_string(i) + ">>>traffic>>>uplink\", \"value\": 1},\n";
  }
  names += "{}]}\n";
  texts.push_back({"distinct statistics names", std::move(names)});
  // A metadata block with a million bypass entries.
  texts.push_back({"long bypass list",
                   "{\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n  \"corvaneMeta\": {\"panelHost\": "
                   "\"panel.example.org\", \"bypassSubnets\": [" +
                       Repeat("\"10.1.2.0/24\", ", size) + "\"10.9.9.0/24\"]}," + outbounds.substr(5)});
  // One inbound with millions of "port" members.
  texts.push_back({"ports in one object", "{\n  \"inbounds\": [{\"tag\": \"socks\", \"protocol\": \"socks\", " +
                                              Repeat("\"port\":1,", size) + "\"listen\": \"127.0.0.1\"}" + outbounds});
  // Comments of every kind around thousands of inbounds, as pasted from guides.
  texts.push_back({"dense comments",
                   "{\n  // from the guide\n  \"inbounds\": [\n" +
                       Repeat("    // {\"port\": 1080, \"protocol\": \"socks\"},\n    /* {\"tag\": \"in_proxy\", \"port\": 1081} */ "
                              "# old\n    {\"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"tag\": "
                              "\"a//b\", \"settings\": {\"ip\": \"127.0.0.1:10808\"}},\n",
                              size) +
                       "    {\"port\": 10809, \"protocol\": \"http\"} /* last */" + outbounds});
  return texts;
}

}  // namespace corvane::testing
