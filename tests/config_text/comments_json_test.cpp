// Configurations with comments, as users paste them from guides and panels: every answer equals
// the answer for the same file without its comments, every rewrite is still accepted by a
// JSON-with-comments reader, and the user's comments stay in it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/proxy/proxy_config_text.h"
#include "core/tunnel/endpoint_discovery.h"
#include "core/tunnel/tunnel_config.h"

namespace corvane {
namespace {

using nlohmann::json;

// A row marks each comment between two backquotes. Comments that sit inside the "corvaneMeta"
// block say "meta:" and leave with it.
struct Row {
  // Label shown by SCOPED_TRACE when a check on this row fails.
  const char* name;
  // The configuration with each comment between a pair of backquotes. The markers must come in
  // pairs, because the helpers below toggle at each one.
  std::string marked;
  std::string server;       // what both forms must give
  // Expected from both FindSocksPort and SocksPortOf on the commented form.
  std::uint16_t socksPort;
};

// Keeps the comment text and drops only the markers: "a `// x`\n" becomes "a // x\n".
std::string WithComments(const std::string& marked) {
  std::string out;
  for (const char c : marked) {
    if (c != '`') out += c;
  }
  return out;
}

// Drops the markers and everything between each pair: "a `// x`\n" becomes "a \n". The newline
// that ended the line comment is kept.
std::string WithoutComments(const std::string& marked) {
  std::string out;
  bool inComment = false;
  for (const char c : marked) {
    if (c == '`') {
      inComment = !inComment;
    } else if (!inComment) {
      out += c;
    }
  }
  return out;
}

// Lists the text inside each pair, in order. After reading a pair, the search resumes past its
// closing marker, so a closer is never taken as the next opener.
std::vector<std::string> Comments(const std::string& marked) {
  std::vector<std::string> comments;
  for (std::size_t open = marked.find('`'); open != std::string::npos; open = marked.find('`', open + 1)) {
    const std::size_t close = marked.find('`', open + 1);
    comments.push_back(marked.substr(open + 1, close - open - 1));
    open = close;
  }
  return comments;
}

// A bare member, without braces, spliced into most rows. Its server is vpn.example.com.
const std::string kOutbounds =
    R"("outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example.com", "port": 443, "users": [{"id": "u", "encryption": "none"}]}]}},
    {"tag": "direct", "protocol": "freedom"}
  ])";

// The row whose inbounds are emptied by comments expects 10807, the default when no SOCKS inbound
// is found. The row with comments between every kind of token expects its only address,
// 203.0.113.9.
std::vector<Row> Rows() {
  return {
      {"a commented-out SOCKS inbound above the real one",
       "{\n  \"inbounds\": [\n    `// {\"port\": 1080, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\"},`\n"
       "    `/* {\"tag\": \"in_proxy\", \"port\": 1081, \"protocol\": \"socks\"}, */`\n"
       "    {\"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}},\n"
       "    {\"port\": 10809, \"listen\": \"127.0.0.1\", \"protocol\": \"http\"}\n  ],\n  " + kOutbounds + "\n}\n",
       "vpn.example.com", 10808},
      {"an old server address in a comment",
       "{\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n  \"outbounds\": [\n"
       "    {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\n"
       "      `// \"address\": \"198.51.100.7\", old server`\n"
       "      `/* \"address\": \"old.example.net\", */`\n"
       "      \"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": \"u\", \"encryption\": \"none\"}]}]}},\n"
       "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}\n  ]\n}\n",
       "203.0.113.5", 10808},
      {"a block comment between the last comma and a final corvaneMeta",
       "{\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n  " + kOutbounds +
           ", `/* panel settings */` \"corvaneMeta\": {\"panelHost\": \"panel.example.org\", \"bypassSubnets\": [\"10.0.0.0/8\"]}\n}",
       "vpn.example.com", 10808},
      {"a line comment between the last comma and a final corvaneMeta",
       "{\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n  " + kOutbounds +
           ",\n  `// what the app reads`\n  \"corvaneMeta\": {\"panelHost\": \"panel.example.org\"}}",
       "vpn.example.com", 10808},
      {"a comma after a comment after the last member", "{\n  \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}],\n  " + kOutbounds +
                                                            " `// servers end here`\n  , \"corvaneMeta\": {\"panelHost\": \"p.example\"} `/* the end */`\n}",
       "vpn.example.com", 10808},
      {"corvaneMeta first, a comment before its comma",
       "{\"corvaneMeta\": {\"panelHost\": \"p.example\"} `/* meta */`, `// inbounds`\n \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " +
           kOutbounds + "}",
       "vpn.example.com", 10808},
      {"comments inside corvaneMeta and a commented-out one",
       "{`// \"corvaneMeta\": {\"panelHost\": \"old-panel.example\"},`\n \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " + kOutbounds +
           ",\n  \"corvaneMeta\": { `// meta: the panel`\n    \"panelHost\": \"panel.example.org\",\n"
           "    \"bypassSubnets\": [\"10.0.0.0/8\", `// meta: \"172.16.0.0/12\",`\n \"192.168.0.0/16\" `/* meta: ] } */`]\n  }\n}",
       "vpn.example.com", 10808},
      {"comments between every kind of token",
       "`/* head */`{`/*a*/` \"log\" `/*b*/` : `/*c*/` { \"loglevel\" : \"warning\" `/*d*/` } `/*e*/` ,\n"
       " \"inbounds\" `//f`\n : [ `/*g*/` { \"port\" `/*h*/` : `/*i*/` 10808 `/*j*/` , \"protocol\" : `/*k*/` \"socks\" `/*l*/` } `/*m*/` ] ,\n"
       " \"outbounds\" : [ { \"protocol\" : \"vless\" , \"settings\" : { \"vnext\" : [ { \"address\" `/*n*/` : `/*o*/` \"203.0.113.9\" ,"
       " \"port\" : 443 } ] } } `/*p*/` ] `/*q*/` }`/* tail */`",
       "203.0.113.9", 10808},
      {"comment markers inside strings",
       "{\"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\", \"tag\": \"a//b/*c*/#d\"}], `// real one`\n"
       " \"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"vpn.example.com\", \"port\": 443}]},"
       " \"streamSettings\": {\"wsSettings\": {\"path\": \"/ws//x/*y*/\", \"headers\": {\"Host\": \"https://cdn.example/#frag\"}}}}],"
       " \"corvaneMeta\": {\"panelHost\": \"panel.example.org\", \"bypassSubnets\": [\"10.0.0.0/8 // x\", \"/* y */\"]}}",
       "vpn.example.com", 10808},
      {"CRLF line ends", "{\r\n  `// inbounds`\r\n  \"inbounds\": [\r\n    `// {\"port\": 1080, \"protocol\": \"socks\"},`\r\n"
                         "    {\"port\": 10808, \"protocol\": \"socks\"}\r\n  ],\r\n  " + kOutbounds +
                             ",\r\n  `// meta`\r\n  \"corvaneMeta\": {\"panelHost\": \"p.example\"}\r\n}\r\n",
       "vpn.example.com", 10808},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF{ `// from the panel`\n \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " + kOutbounds +
                                      ", `/* meta */` \"corvaneMeta\": {\"panelHost\": \"p.example\"}}",
       "vpn.example.com", 10808},
      {"hash comments", "`# exported config`\n{\n  \"inbounds\": [\n    `# {\"port\": 1080, \"protocol\": \"socks\"},`\n"
                        "    {\"port\": 10808, \"protocol\": \"socks\"}\n  ],\n  " + kOutbounds + " `# last`\n}\n",
       "vpn.example.com", 10808},
      {"routing, rules and inbounds emptied by comments",
       "{\"inbounds\": [ `// {\"port\": 1080, \"protocol\": \"socks\"}`\n ], " + kOutbounds +
           ", \"routing\": { `/* \"rules\": [] */` \"domainStrategy\": \"AsIs\", \"rules\": [ `// none yet`\n ] `/* done */` } }",
       "vpn.example.com", 10807},
      {"braces and members in comments before the object",
       "`// {\"log\": {\"loglevel\": \"debug\"}, \"api\": {\"listen\": \"127.0.0.1:1\"}}`\n"
       "`/* { \"stats\": {}, \"policy\": {}, \"dns\": {}, \"routing\": {\"rules\": [] } } */`\n"
       "{ `// {`\n \"log\": {\"loglevel\": \"warning\"} `// }`\n, \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " + kOutbounds + "}",
       "vpn.example.com", 10808},
      {"a policy and an api of the user's own, with comments",
       "{\"policy\": { `// levels`\n \"levels\": {\"0\": {\"handshake\": 4}} `/* system? */` }, "
       "\"api\": { `/* \"listen\": \"127.0.0.1:1\", */` \"tag\": \"api\", \"listen\": \"127.0.0.1:10085\" }, "
       "\"stats\": {}, \"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " + kOutbounds + "}",
       "vpn.example.com", 10808},
  };
}

// What the engines read from a text.
struct Answers {
  // One field per engine answer, so a row can compare the commented and uncommented forms field by
  // field.
  std::string server;
  std::uint16_t socks = 0;
  std::uint16_t socksOf = 0;
  TunnelMeta meta;
  bool balanced = false;
  bool hasApi = false;
  std::optional<std::string> api;
  // Every port MoveTakenPorts asked about, in the order it asked.
  std::vector<std::int32_t> asked;
};

// Runs every reading entry point on the same text. The two that change their text each get their
// own copy, so no answer depends on another call's edits.
Answers Read(const std::string& text) {
  const text::LineSink quiet = [](const std::string&) {};
  Answers answers;
  answers.server = FindServerAddress(text, quiet);
  answers.socks = FindSocksPort(text, quiet);
  answers.socksOf = SocksPortOf(text);
  std::string cut = text;
  answers.meta = ParseTunnelMeta(cut);
  answers.balanced = IsBalancedJson(text);
  answers.hasApi = HasApiMember(text);
  answers.api = ApiAddressFromText(text);
  std::string moved = text;
  // Every port is answered true and the replacement is 0. Only the list of asked ports is
  // compared, never the moved text.
  MoveTakenPorts(moved, {[&](std::int32_t port) {
                           answers.asked.push_back(port);
                           return true;
                         },
                         [] { return std::uint16_t{0}; }});
  return answers;
}

// ParseTunnelMeta runs first on the same string. PrepareTunnelConfig then receives the text as
// that call left it, together with the panel host it read.
std::string TunnelRewrite(std::string text) {
  const text::LineSink quiet = [](const std::string&) {};
  const TunnelMeta meta = ParseTunnelMeta(text);
  return PrepareTunnelConfig(meta.panelHost, text, quiet, quiet);
}

std::string ProxyRewrite(std::string text) {
  std::uint16_t next = 40000;
  // Every port except 10808 and 10085 is answered true. Replacements count up from 40000, so the
  // first is 40000 and the next 40001.
  MoveTakenPorts(text, {[](std::int32_t port) { return port != 10808 && port != 10085; }, [&next] { return next++; }});
  AddStatsMembers(text);
  // The api member on 10085 is inserted only when HasApiMember finds none, so a row with its own
  // api keeps it.
  if (!HasApiMember(text)) InsertApiMember(text, 10085);
  return text;
}

// The reader in these tests knows "//" and "/* */"; a "#" comment of the user's is shown to it
// in the "//" form.
json ReadWithComments(std::string text, const std::vector<std::string>& comments) {
  // A "#" comment is located by its full text, and only its first character is replaced: "# last"
  // becomes "// last". Comments of other kinds are skipped.
  for (const std::string& comment : comments) {
    if (comment.empty() || comment[0] != '#') continue;
    const std::size_t at = text.find(comment);
    if (at != std::string::npos) text.replace(at, 1, "//");
  }
  // Exceptions are on and comments are ignored, so any rewrite this reader cannot accept throws.
  return json::parse(text, nullptr, true, true);
}

TEST(CommentedConfigurations, AnswerAsWithoutTheirComments) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Both forms go through the same reads. The commented form must also give the row's expected
    // server and port.
    const Answers with = Read(WithComments(row.marked));
    const Answers without = Read(WithoutComments(row.marked));
    EXPECT_EQ(with.server, row.server);
    EXPECT_EQ(with.socks, row.socksPort);
    EXPECT_EQ(with.server, without.server);
    EXPECT_EQ(with.socks, without.socks);
    EXPECT_EQ(with.socksOf, without.socksOf);
    EXPECT_EQ(with.socksOf, row.socksPort);
    EXPECT_EQ(with.meta.panelHost, without.meta.panelHost);
    EXPECT_EQ(with.meta.bypassSubnets, without.meta.bypassSubnets);
    // Only the commented form is checked here: its comments must not stop the text from counting
    // as balanced.
    EXPECT_TRUE(with.balanced);
    EXPECT_EQ(with.hasApi, without.hasApi);
    EXPECT_EQ(with.api, without.api);
    // The same ports must be asked in the same order, so commented-out inbounds add no port to the
    // pass.
    EXPECT_EQ(with.asked, without.asked);
  }
}

TEST(CommentedConfigurations, RewritesStayAcceptedAndKeepTheComments) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> comments = Comments(row.marked);
    const std::string tunnel = TunnelRewrite(WithComments(row.marked));
    const std::string proxy = ProxyRewrite(WithComments(row.marked));
    json tunnelJson;
    json proxyJson;
    // Each rewrite must parse with the comment-aware reader; the rewritten text is printed when it
    // does not.
    ASSERT_NO_THROW(tunnelJson = ReadWithComments(tunnel, comments)) << tunnel;
    ASSERT_NO_THROW(proxyJson = ReadWithComments(proxy, comments)) << proxy;
    // The commented rewrite must equal, as a JSON value, the uncommented rewrite read by a reader
    // without comment support.
    EXPECT_EQ(tunnelJson, json::parse(TunnelRewrite(WithoutComments(row.marked))));
    EXPECT_EQ(proxyJson, json::parse(ProxyRewrite(WithoutComments(row.marked))));
    // Every comment's text must survive the proxy rewrite. Comments that contain "meta:" sit in
    // the corvaneMeta block and are required to survive only that one.
    for (const std::string& comment : comments) {
      EXPECT_NE(proxy.find(comment), std::string::npos) << comment;
      if (comment.find("meta:") == std::string::npos) {
        EXPECT_NE(tunnel.find(comment), std::string::npos) << comment;
      }
    }
  }
}

// An unterminated "/*" ends the text: nothing after it is read, and the text before it answers
// as it would alone.
TEST(CommentedConfigurations, AnUnterminatedBlockCommentEndsTheText) {
  const std::string config = "{\"inbounds\": [{\"port\": 10808, \"protocol\": \"socks\"}], " + kOutbounds + "}\n";
  const std::string tails[] = {
      "/* {\"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 1080}], \"outbounds\": [{\"address\": \"198.51.100.7\"}]}",
      "/*/ \"corvaneMeta\": {\"panelHost\": \"x.example\"} *",
  };
  // Only five answers are compared against the text alone: server, both SOCKS ports, panel host
  // and asked ports.
  const Answers alone = Read(config);
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    const Answers with = Read(config + tail);
    EXPECT_EQ(with.server, alone.server);
    EXPECT_EQ(with.socks, alone.socks);
    EXPECT_EQ(with.socksOf, alone.socksOf);
    EXPECT_EQ(with.meta.panelHost, alone.meta.panelHost);
    EXPECT_EQ(with.asked, alone.asked);
  }
}

}  // namespace
}  // namespace corvane
