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

}  // namespace corvane::testing
