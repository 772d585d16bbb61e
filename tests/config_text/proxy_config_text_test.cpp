/*
 * Checks the text-level configuration functions against tables of small inputs and, for
 * SocksPortOf and MoveTakenPorts, against the slow object-by-object reference passes on thousands
 * of generated configurations. FakeMachine answers the port questions: it records each port asked
 * about, reports ports in its taken set as held, and hands out free ports counting up. The tests
 * cover brace balance, choosing the SOCKS port, moving taken local listener ports while leaving
 * destinations and server ports alone, adding the stats and policy members, and detecting,
 * choosing, inserting and reading the API member.
 */
#include "core/proxy/proxy_config_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/config_text/object_reference.h"
#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

// Ports in `taken` are held by someone else; free ports are handed out from 40000 upwards.
struct FakeMachine {
  // Ports reported as held; any port not in the set is answered free.
  std::set<std::int32_t> taken;
  // Free ports are handed out counting up from here; after 65535 it wraps to 0, and from then on,
  // as when set to 0, every request gets 0, which the functions tested treat as no free port.
  std::uint16_t nextFree = 40000;
  // Every port passed to the is-free question, in asking order, so tests can check both what was
  // asked and what was not.
  std::vector<std::int32_t> asked;
  // The lambdas capture this, so the machine must outlive the questions it returns; the first
  // answers whether a port is free, the second supplies the next free one.
  PortQuestions questions() {
    return {[this](std::int32_t port) {
              asked.push_back(port);
              return taken.count(port) == 0;
            },
            [this] { return nextFree == 0 ? std::uint16_t{0} : nextFree++; }};
  }
};

TEST(IsBalancedJson, Table) {
  // Only the brace and bracket counts outside strings matter: "[{]}" balances though mis-nested,
  // "}{" fails because a close comes before its open, and an escaped quote does not end a string.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"{}", true},
      {"{", false},
      {"]{[", false},
      {"{\"a\": \"unterminated}", false},
      {"{\"a\": [1, {\"b\": \"}]\"}]} trailing letters", true},
      {"{\"a\": \"x\\\"}\"}", true},
      {"{\"a\": \"x\\\\\"}", true},
      {"[{]}", true},  // only the counts matter
      {"}{", false},
      {"\\", true},
  };
  for (const auto& [text, balanced] : cases) EXPECT_EQ(IsBalancedJson(text), balanced) << text;
}

TEST(SocksPortOf, Rungs) {
  // Rungs in order: an in_proxy-tagged object's own port, then a socks-protocol object's port,
  // then the first inbound declaring no other protocol; a rung whose digits are no valid port
  // falls through, and nothing found gives 10807. Traced: the tagged 70000 is rejected, so the
  // socks inbound's 8 wins.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"({"outbounds": [{"port": 443}]})", 10807},
      // The port is the tagged inbound's own, before or after the tag.
      {R"({"inbounds": [{"port": 1, "tag": "in_proxy"}, {"port": 2}]})", 1},
      {R"({"inbounds": [{"protocol": "socks", "port": 3}], "x": {"tag": "in_proxy", "port": 4}})", 4},
      {R"({"inbounds": [{"port": 5, "protocol": "socks"}, {"port": 6}]})", 5},
      // An HTTP inbound does not speak SOCKS; one that declares no protocol may.
      {R"({"inbounds": [{"port": 7, "protocol": "http"}]})", 10807},
      {R"({"inbounds": [{"port": 7, "protocol": "http"}, {"port": 9}]})", 9},
      {R"({"inbounds": [{"tag": "in_proxy", "port": 70000}, {"protocol": "socks", "port": 8}]})", 8},
      {R"({"inbounds": [{"tag": "in_proxy", "port": 99999999999}]})", 10807},
      {R"({"inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1"}], "outbounds": [{"settings": {"port": 443}}]})", 10807},
      {"", 10807},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(SocksPortOf(text), port) << text;
}

// Realistic layouts: the system proxy must get the SOCKS inbound's port, never the HTTP one's or
// the server's.
TEST(SocksPortOf, ReadsThePortOfTheIdentifiedInbound) {
  // The outbound holds port 443 after a protocol member, and each layout is tried with it both
  // after and before the inbounds, so the answer must not depend on what surrounds the inbounds.
  const std::string outbound = R"("outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}])";
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"([{"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}}])", 10808},
      {"[\n  {\n    \"port\": 10808,\n    \"protocol\": \"socks\"\n  }\n]", 10808},
      {R"([{"port": 10809, "protocol": "http"}, {"port": 10808, "protocol": "socks"}])", 10808},
      {R"([{"port": 10808, "protocol": "socks"}, {"port": 10809, "protocol": "http"}])", 10808},
      {R"([{"protocol": "http", "port": 10809}, {"protocol": "socks", "port": 10808}])", 10808},
      {R"([{"tag": "http", "port": 10809, "protocol": "http"}, {"port": 2080, "tag": "in_proxy", "protocol": "socks"}])", 2080},
      {R"([{"port": 10809, "protocol": "http"}])", 10807},
  };
  for (const auto& [inbounds, port] : cases) {
    EXPECT_EQ(SocksPortOf("{\"inbounds\": " + std::string(inbounds) + ", " + outbound + "}"), port) << inbounds;
    EXPECT_EQ(SocksPortOf("{" + outbound + ", \"inbounds\": " + std::string(inbounds) + "}"), port) << inbounds;
  }
}

TEST(SocksPortOf, EqualsItsRungsPerObject) {
  // Seed 5 makes the 3000 configurations the same on every run; ReferenceProxySocksPort applies
  // the same rungs by parsing each object and masking out its nested containers.
  testing::ConfigGenerator generator(5);
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string config = generator.Next();
    const std::uint16_t expected = testing::ReferenceProxySocksPort(config);
    ASSERT_EQ(SocksPortOf(config), expected) << config;
    found += expected != 10807 ? 1 : 0;
  }
  // Over 600 of the 3000 must yield a port other than 10807, so the comparison cannot pass on
  // defaults alone.
  EXPECT_GT(found, 600);
}

TEST(MoveTakenPorts, TakenPortsMoveFreeAndZeroStay) {
  FakeMachine machine;
  machine.taken = {10808, 443, 9000};
  std::string text =
      R"({"inbounds": [{"port": 10808, "protocol": "socks"}, {"port": 0}, {"port": 10809}],)"
      R"( "outbounds": [{"address": "s.example", "port": 443}], "api": {"listen": "127.0.0.1 : 9000"}, "x": "127.0.0.1:10809"})";
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kChanged);
  EXPECT_EQ(text, R"({"inbounds": [{"port": 40000, "protocol": "socks"}, {"port": 0}, {"port": 10809}],)"
                  R"( "outbounds": [{"address": "s.example", "port": 443}], "api": {"listen": "127.0.0.1 : 40001"}, "x": "127.0.0.1:10809"})");
  // The inbounds' ports in 1..65535, in text order, then the loopback listen addresses; never
  // the server's, nor a loopback destination.
  EXPECT_EQ(machine.asked, (std::vector<std::int32_t>{10808, 10809, 9000}));
}

// New ports shorter than, as long as, and longer than the numbers they replace, with the
// changes at the text's start and end: the same text whichever way it is written.
TEST(MoveTakenPorts, NewPortsOfEveryLength) {
  // 10808 is both an inbound's port and the listen address's, and both are taken, as is 1080;
  // 10809 is free and stays.
  const std::string text =
      R"({"inbounds": [{"port": 10808}, {"port": 1080, "protocol": "socks"}, {"port": 10809}], "api": {"listen": "127.0.0.1:10808"}})";
  struct Case {
    std::uint16_t firstFree;
    const char* expected;
  };
  // Inbound ports are numbered before listen addresses: from 81 the inbounds take 81 and 82 and
  // the listen 83, all shorter; from 4000, 1080's replacement keeps its length; from 40000, 1080's
  // replacement is longer.
  const Case cases[] = {
      {81, R"({"inbounds": [{"port": 81}, {"port": 82, "protocol": "socks"}, {"port": 10809}], "api": {"listen": "127.0.0.1:83"}})"},
      {4000, R"({"inbounds": [{"port": 4000}, {"port": 4001, "protocol": "socks"}, {"port": 10809}], "api": {"listen": "127.0.0.1:4002"}})"},
      {40000,
       R"({"inbounds": [{"port": 40000}, {"port": 40001, "protocol": "socks"}, {"port": 10809}], "api": {"listen": "127.0.0.1:40002"}})"},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    machine.taken = {10808, 1080};
    machine.nextFree = c.firstFree;
    std::string moved = text;
    EXPECT_EQ(MoveTakenPorts(moved, machine.questions()), PortMove::kChanged) << c.firstFree;
    EXPECT_EQ(moved, c.expected) << c.firstFree;
  }
  // A port written last in the text, as long as the new one.
  FakeMachine machine;
  machine.taken = {10808};
  // No closing quote follows, so the digits run to the end of the text and the replacement must
  // stop there.
  std::string tail = "\"listen\": \"127.0.0.1:10808";
  EXPECT_EQ(MoveTakenPorts(tail, machine.questions()), PortMove::kChanged);
  EXPECT_EQ(tail, "\"listen\": \"127.0.0.1:40000");
}

// Listen addresses among the inbounds, asked about after every inbound port, land where they
// are written whatever the inbound ports before and after them did to the text's length: all
// longer, all shorter, shorter and then longer.
TEST(MoveTakenPorts, ListenAddressesBetweenInboundPortsOfOtherLengths) {
  struct Case {
    const char* text;
    std::uint16_t firstFree;
    const char* expected;
  };
  // Odd ports are taken and new ones count up from firstFree. In the first case 1 and 5 become
  // 40000 and 40001, then the listens 3 and 7 become 40002 and 40003, so the listen written
  // between them gets a later number; the commented "port": 3 is never asked, leaving four
  // questions. Leading zeros belong to the number replaced: 00001 becomes 7, 000007 becomes 1003.
  const Case cases[] = {
      {R"({"inbounds": [{"port": 1, /* "port": 3 */ "listen": "127.0.0.1:3"}, {"port": 5}], "api": {"listen": "127.0.0.1:7"}})",
       40000,
       R"({"inbounds": [{"port": 40000, /* "port": 3 */ "listen": "127.0.0.1:40002"}, {"port": 40001}], "api": {"listen": "127.0.0.1:40003"}})"},
      {R"({"inbounds": [{"port": 00001, "listen": "127.0.0.1:00003"}, {"port": 0005}], "api": {"listen": "127.0.0.1:007"}})", 7,
       R"({"inbounds": [{"port": 7, "listen": "127.0.0.1:9"}, {"port": 8}], "api": {"listen": "127.0.0.1:10"}})"},
      {R"({"inbounds": [{"port": 000001, "listen": "127.0.0.1:3"}, {"port": 5, "listen": "127.0.0.1:000007"}]})", 1000,
       R"({"inbounds": [{"port": 1000, "listen": "127.0.0.1:1002"}, {"port": 1001, "listen": "127.0.0.1:1003"}]})"},
  };
  for (const Case& c : cases) {
    std::uint16_t next = c.firstFree;
    std::vector<std::int32_t> asked;
    // Only even ports are free, and each question is recorded so the count of four can be checked.
    const PortQuestions oddTaken{[&](std::int32_t port) {
                                   asked.push_back(port);
                                   return port % 2 == 0;
                                 },
                                 [&next] { return next++; }};
    std::string moved = c.text;
    EXPECT_EQ(MoveTakenPorts(moved, oddTaken), PortMove::kChanged) << c.text;
    EXPECT_EQ(moved, c.expected) << c.text;
    EXPECT_EQ(asked.size(), 4u) << c.text;
  }
}

TEST(MoveTakenPorts, NothingToMoveOrNoFreePort) {
  FakeMachine machine;
  // Only 1080 is asked: 65536 is out of range, 0 is skipped, and the top-level "port" belongs to
  // no inbound; 1080 is free, so nothing changes.
  std::string text = R"({"inbounds": [{"port": 1080}, {"port": 65536}, {"port": 0}], "port": 1081})";
  const std::string before = text;
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
  EXPECT_EQ(text, before);
  EXPECT_EQ(machine.asked, std::vector<std::int32_t>{1080});

  machine.taken = {1080};
  // 1080 is now taken but the supplier gives 0, so no replacement exists and the text stays as it
  // was.
  machine.nextFree = 0;
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
  EXPECT_EQ(text, before);
}

TEST(MoveTakenPorts, ANumberBeyond32BitsAbandonsWithTheTextUntouched) {
  FakeMachine machine;
  machine.taken = {1080};
  // A number above 2147483647 among the ports read abandons the whole pass before any change,
  // although the taken 1080 before it would otherwise move.
  for (const char* input : {R"({"inbounds": [{"port": 1080}, {"port": 2147483648}]})",
                            R"({"inbounds": [{"port": 1080}], "api": {"listen": "127.0.0.1:99999999999"}})"}) {
    std::string text = input;
    EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kAbandoned) << input;
    EXPECT_EQ(text, input);
  }
  // 2147483647 still fits, so it is read and, being above 65535, never asked; the pass ends
  // unchanged.
  std::string text = R"({"inbounds": [{"port": 2147483647}]})";
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
  // A number the pass does not read (an outbound's) abandons nothing.
  text = R"({"inbounds": [{"port": 1080}], "outbounds": [{"settings": {"port": 99999999999}}]})";
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kChanged);
}

// Only local listeners move: the layouts users write, with the server's port taken as well.
TEST(MoveTakenPorts, OnlyLocalListenersMoveInRealisticLayouts) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Port 443 is taken both as an inbound's port and as the server's; only the inbound's may move.
  const std::string server = R"("outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}])";
  const Case cases[] = {
      {"port before protocol", R"({"inbounds": [{"port": 443, "listen": "127.0.0.1", "protocol": "socks"}], )" + server + "}",
       R"({"inbounds": [{"port": 40000, "listen": "127.0.0.1", "protocol": "socks"}], )" + server + "}"},
      {"outbounds first, tagged", "{" + server + R"(, "inbounds": [{"tag": "socks", "protocol": "socks", "port": 443}]})",
       "{" + server + R"(, "inbounds": [{"tag": "socks", "protocol": "socks", "port": 40000}]})"},
      {"socks and http", R"({"inbounds": [{"port": 10809, "protocol": "http"}, {"port": 443, "protocol": "socks"}], )" + server + "}",
       R"({"inbounds": [{"port": 40000, "protocol": "http"}, {"port": 40001, "protocol": "socks"}], )" + server + "}"},
      {"pretty, a dokodemo inbound with a destination port",
       "{\n  \"inbounds\": [\n    {\n      \"port\": 5353,\n      \"protocol\": \"dokodemo-door\",\n"
       "      \"settings\": {\"address\": \"1.1.1.1\", \"port\": 443}\n    }\n  ],\n  " + server + "\n}",
       "{\n  \"inbounds\": [\n    {\n      \"port\": 5353,\n      \"protocol\": \"dokodemo-door\",\n"
       "      \"settings\": {\"address\": \"1.1.1.1\", \"port\": 443}\n    }\n  ],\n  " + server + "\n}"},
      {"loopback forms move, a server port does not",
       R"({"api": {"listen": "127.0.0.1:443"}, "inbounds": [], )" + server + "}",
       R"({"api": {"listen": "127.0.0.1:40000"}, "inbounds": [], )" + server + "}"},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    // In the dokodemo case the inbound's 5353 is free and its nested settings port 443 is a
    // destination, so that text stays; in the socks-and-http case the taken 10809 and 443 move, in
    // text order, to 40000 and 40001.
    machine.taken = {443, 10809};
    std::string text = c.input;
    MoveTakenPorts(text, machine.questions());
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// Only what the core listens on moves. A loopback destination that is taken is taken because
// the service the user pointed at is listening there: moving it would point at nothing.
TEST(MoveTakenPorts, DestinationsStayListenAddressesMove) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"freedom redirect", R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:53"}}]})",
       R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "127.0.0.1:53"}}]})"},
      {"dokodemo-door target, its own port taken",
       R"({"inbounds": [{"port": 1080, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": 53}}]})",
       R"({"inbounds": [{"port": 40000, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": 53}}]})"},
      {"a DNS server URL", R"({"dns": {"servers": ["tcp://127.0.0.1:53", "8.8.8.8"]}, "inbounds": []})",
       R"({"dns": {"servers": ["tcp://127.0.0.1:53", "8.8.8.8"]}, "inbounds": []})"},
      {"a server on this machine", R"({"outbounds": [{"settings": {"servers": [{"address": "127.0.0.1:1080"}]}}]})",
       R"({"outbounds": [{"settings": {"servers": [{"address": "127.0.0.1:1080"}]}}]})"},
      {"the API's listen address",
       R"({"api": {"tag": "api", "listen": "127.0.0.1:10085"}, "outbounds": [{"settings": {"redirect": "127.0.0.1:10085"}}]})",
       R"({"api": {"tag": "api", "listen": "127.0.0.1:40000"}, "outbounds": [{"settings": {"redirect": "127.0.0.1:10085"}}]})"},
      {"a metrics listener, pretty", "{\n  \"metrics\": {\n    \"listen\" : \"127.0.0.1:53\"\n  }\n}",
       "{\n  \"metrics\": {\n    \"listen\" : \"127.0.0.1:40000\"\n  }\n}"},
      {"an inbound listening on loopback, port apart",
       R"({"inbounds": [{"listen": "127.0.0.1", "port": 53}]})", R"({"inbounds": [{"listen": "127.0.0.1", "port": 40000}]})"},
      {"a commented-out inbound and API",
       "{\"inbounds\": [\n  // {\"port\": 1080, \"protocol\": \"socks\"},\n  {\"port\": 10808}\n],"
       " /* \"api\": {\"listen\": \"127.0.0.1:10085\"}, */ \"log\": {}}",
       "{\"inbounds\": [\n  // {\"port\": 1080, \"protocol\": \"socks\"},\n  {\"port\": 10808}\n],"
       " /* \"api\": {\"listen\": \"127.0.0.1:10085\"}, */ \"log\": {}}"},
  };
  for (const Case& c : cases) {
    FakeMachine machine;
    // 53, 1080 and 10085 are all taken, so every destination or commented-out number left in place
    // is one the pass declined to read, not one it found free.
    machine.taken = {53, 1080, 10085};
    std::string text = c.input;
    MoveTakenPorts(text, machine.questions());
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(MoveTakenPorts, EqualsTheReferencePasses) {
  // Seed 11; one configuration in three gets a loopback address appended after its closing brace,
  // which is no listen address and must stay.
  testing::ConfigGenerator generator(11);
  for (int i = 0; i < 2000; ++i) {
    std::string input = generator.Next();
    if (generator.Below(3) == 0) input += R"( "x": "127.0.0.1:1080")";
    // Reference: odd ports are taken; replacements count up from 50000.
    std::string expected = input;
    bool abandoned = false;
    std::uint16_t next = 50000;
    std::vector<std::pair<std::size_t, std::string>> moves;
    // Mirrors the pass: numbers come in the reference's order, inbound ports by position and then
    // loopback listens; one above 2147483647 abandons everything, and an odd one in 1..65535 is
    // taken and queued to move.
    for (const auto& [position, digits] : testing::ReferenceLocalPorts(input)) {
      // Trims leading zeros but keeps one digit, so "000" becomes "0" and "00007" becomes "7".
      const std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      // The length test comes first so stoll never meets a number too long for long long.
      if (trimmed.size() > 10 || std::stoll(trimmed) > 2147483647) {
        abandoned = true;
        break;
      }
      const long long port = std::stoll(trimmed);
      if (port >= 1 && port <= 65535 && port % 2 == 1) moves.push_back({position, digits});
    }
    if (!abandoned) {
      std::vector<std::pair<std::size_t, std::string>> numbered;
      // New numbers are handed out in asking order, then sorted by text position for replacement.
      for (const auto& [position, digits] : moves) numbered.push_back({position, std::to_string(next++)});
      std::sort(numbered.begin(), numbered.end());
      // Replacing from the last position back keeps the earlier positions valid when a new number
      // is shorter or longer than the old.
      for (auto it = numbered.rbegin(); it != numbered.rend(); ++it) {
        // The old number's length is the run of digits at its position, leading zeros included.
        std::size_t length = 0;
        while (it->first + length < expected.size() && std::isdigit(static_cast<unsigned char>(expected[it->first + length]))) ++length;
        expected.replace(it->first, length, it->second);
      }
    }
    std::uint16_t counter = 50000;
    // Even ports are free, odd ones taken, and replacements count from 50000, as the reference
    // assumes.
    const PortQuestions odd{[](std::int32_t port) { return port % 2 != 0 ? false : true; }, [&counter] { return counter++; }};
    std::string actual = input;
    const PortMove result = MoveTakenPorts(actual, odd);
    ASSERT_EQ(result == PortMove::kAbandoned, abandoned) << input;
    ASSERT_EQ(actual, abandoned ? input : expected) << input;
  }
}

// A policy of the user's own gets the outbound counter keys; one that has them stays as it is.
TEST(AddStatsMembers, UserPolicyGetsTheOutboundCounterKeys) {
  // The first input has stats but a policy without system, so a system object with both outbound
  // keys goes first in policy; the second has no stats, so stats goes after the root brace and the
  // outbound keys go first in the existing system.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"stats": {}, "policy": {"levels": {"0": {"uplinkOnly": 1}}}})",
       R"({"stats": {}, "policy": { "system": { "statsOutboundUplink": true, "statsOutboundDownlink": true },"levels": {"0": {"uplinkOnly": 1}}}})"},
      {R"({"policy": {"system": {"statsInboundUplink": true}}})",
       R"({
  "stats": {},"policy": {"system": { "statsOutboundUplink": true, "statsOutboundDownlink": true,"statsInboundUplink": true}}})"},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    EXPECT_TRUE(AddStatsMembers(text)) << input;
    EXPECT_EQ(text, expected);
  }
  // Both outbound keys are present, one set to false; presence is what counts, so nothing is added
  // and the call returns false.
  std::string text = R"({"stats": {}, "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": false}}})";
  const std::string before = text;
  EXPECT_FALSE(AddStatsMembers(text));
  EXPECT_EQ(text, before);
}

TEST(AddStatsMembers, PolicyThenStatsAfterTheFirstBrace) {
  // With neither member, policy with all four counter keys and then stats go right after the first
  // brace; a second call finds both and returns false.
  std::string text = "{\"log\": {}}";
  EXPECT_TRUE(AddStatsMembers(text));
  EXPECT_EQ(text,
            "{\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
            "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },\n  \"stats\": {},\"log\": {}}");
  EXPECT_FALSE(AddStatsMembers(text));

  text = "{}";
  EXPECT_TRUE(AddStatsMembers(text));
  // In an empty object stats is the last member, so no comma follows it.
  EXPECT_EQ(text.substr(text.size() - 15), "\n  \"stats\": {}}");  // no comma before the close

  // A top-level array, or text with no object, gets nothing even when it holds the key names as
  // strings.
  text = "[\"stats\", \"policy\"]";
  EXPECT_FALSE(AddStatsMembers(text));
  text = "no object";
  EXPECT_FALSE(AddStatsMembers(text));
  EXPECT_EQ(text, "no object");
}

// Keys and braces in comments are no members; a comment before the closing brace leaves the
// inserted members last, without a comma.
TEST(AddStatsMembers, CommentsAroundTheFirstBrace) {
  const std::string policy =
      "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
      "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },";
  const std::string stats = "\n  \"stats\": {},";
  const std::pair<std::string, std::string> cases[] = {
      {"{ // \"policy\": {}\n  \"log\": {}}", "{" + policy + stats + " // \"policy\": {}\n  \"log\": {}}"},
      {"{ /* \"stats\": {} */ }", "{" + policy + stats.substr(0, stats.size() - 1) + " /* \"stats\": {} */ }"},
      {"# {\"x\": 1}\n{\"stats\": {}}", "# {\"x\": 1}\n{" + policy + "\"stats\": {}}"},
      {"/* { */ {\n  # \"stats\": {},\n  \"policy\": {\"system\": {\"statsOutboundUplink\": true, \"statsOutboundDownlink\": true}}}",
       "/* { */ {" + stats + "\n  # \"stats\": {},\n  \"policy\": {\"system\": {\"statsOutboundUplink\": true, "
       "\"statsOutboundDownlink\": true}}}"},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    EXPECT_TRUE(AddStatsMembers(text)) << input;
    EXPECT_EQ(text, expected) << input;
  }
  // The only brace is inside a comment, so there is no object to add to and the text stays.
  std::string onlyCommented = "// {\"stats\": {}}\n";
  EXPECT_FALSE(AddStatsMembers(onlyCommented));
  EXPECT_EQ(onlyCommented, "// {\"stats\": {}}\n");
}

TEST(HasApiMember, KeyAndColon) {
  // The key must be followed by a colon, whitespace allowed, and match case exactly; "api" as a
  // value does not count.
  EXPECT_TRUE(HasApiMember(R"({"api" :{}})"));
  EXPECT_TRUE(HasApiMember(R"({"api":)"));
  EXPECT_FALSE(HasApiMember(R"({"tag": "api"})"));
  EXPECT_FALSE(HasApiMember(R"({"API": {}})"));
}

TEST(ChooseApiPort, DefaultThenFreeThenDefaultAgain) {
  FakeMachine machine;
  // 10085 when free, otherwise the next free port; when no free port exists (0), 10085 again.
  EXPECT_EQ(ChooseApiPort(machine.questions()), 10085);
  machine.taken = {10085};
  EXPECT_EQ(ChooseApiPort(machine.questions()), 40000);
  machine.nextFree = 0;
  EXPECT_EQ(ChooseApiPort(machine.questions()), 10085);
}

// The member text InsertApiMember writes for a port: it starts with a newline and ends at the
// member's closing brace, with no comma of its own.
std::string ApiBody(int port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

TEST(InsertApiMember, AfterTheLogMemberOrFirstOfAll) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The member goes after the log member's closing brace, preceded by a comma; with no log member,
  // or one that never closes, it goes first in the object, followed by a comma only when members
  // follow. A comment after the log member that runs to the text's end stays after the insert,
  // while a closed block comment before the object's end stays before it.
  const Case cases[] = {
      {"{\"log\": {\"loglevel\": \"none\"},\n  \"outbounds\": []}",
       "{\"log\": {\"loglevel\": \"none\"}" + std::string(",") + ApiBody(10085) + ",\n  \"outbounds\": []}"},
      {"{\"log\": {}}", "{\"log\": {}" + std::string(",") + ApiBody(10085) + "}"},
      // Braces inside strings and escaped quotes do not end the log member.
      {R"({"log": {"access": "a}\"}b", "error": "c{"} , "x": 1})",
       R"({"log": {"access": "a}\"}b", "error": "c{"} )" + std::string(",") + ApiBody(10085) + R"(, "x": 1})"},
      {"{\"outbounds\": []}", "{" + ApiBody(10085) + ",\"outbounds\": []}"},
      {"{}", "{" + ApiBody(10085) + "}"},
      // A log member that never closes: the member goes first of all.
      {"{\"x\": 1, \"log\": {\"a\": 1", "{" + ApiBody(10085) + ",\"x\": 1, \"log\": {\"a\": 1"},
      // After the log member, a comment to the end of the text: the member goes before it.
      {"{\"log\":{}/*", "{\"log\":{}" + std::string(",") + ApiBody(10085) + "/*"},
      {"{\"log\":{} // x", "{\"log\":{} " + std::string(",") + ApiBody(10085) + "// x"},
      {"{\"log\":{} /* a */ }", "{\"log\":{} /* a */ " + std::string(",") + ApiBody(10085) + "}"},
  };
  for (const Case& c : cases) {
    std::string text = c.input;
    EXPECT_TRUE(InsertApiMember(text, 10085)) << c.input;
    EXPECT_EQ(text, c.expected) << c.input;
  }
  // Not an object: false, and the text is untouched.
  std::string text = "[1]";
  EXPECT_FALSE(InsertApiMember(text, 10085));
  EXPECT_EQ(text, "[1]");
}

// What the configuration really exposes: the api's own listen, else the inbound tagged as the
// api's tag; nothing (the caller's default) when neither is there.
TEST(ApiAddressFromText, AnswerTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"api": {"listen": "127.0.0.1:10085"}})", "127.0.0.1:10085"},
      {R"({"API" : {"tag": "api", "Listen": "[::1]:1"}})", "[::1]:1"},
      // Its own API inbound, "port" before "protocol", after or before the api member.
      {R"({"api": {"tag": "api", "services": ["StatsService"]},
          "inbounds": [{"port": 10808, "protocol": "socks", "tag": "socks"},
                       {"port": 10090, "listen": "127.0.0.1", "protocol": "dokodemo-door", "tag": "api",
                        "settings": {"address": "127.0.0.1", "port": 1}}]})",
       "127.0.0.1:10090"},
      {R"({"inbounds": [{"tag": "stats-in", "port": "10091", "listen": "127.0.0.2"}],
          "api": {"tag": "stats-in"}})",
       "127.0.0.2:10091"},
      // An inbound listening everywhere is asked on the loopback; an IPv6 one in brackets.
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 10092, "listen": "0.0.0.0"}]})", "127.0.0.1:10092"},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 10093}]})", "127.0.0.1:10093"},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 10094, "listen": "::1"}]})", "[::1]:10094"},
      // listen wins over the inbound.
      {R"({"api": {"tag": "api", "listen": "127.0.0.1:7"}, "inbounds": [{"tag": "api", "port": 8}]})", "127.0.0.1:7"},
      // The first inbound with that tag and a usable port.
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": "1-9"}, {"tag": "api", "port": 11}]})", "127.0.0.1:11"},
      // Nothing exposed: no api member, no tag, no such inbound, or a tag only nested deeper.
      {R"({"inbounds": [{"tag": "api", "port": 10090}]})", std::nullopt},
      {R"({"api": {"services": []}, "inbounds": [{"tag": "api", "port": 10090}]})", std::nullopt},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "socks", "port": 10090}]})", std::nullopt},
      {R"({"api": {"tag": "api"}, "inbounds": [{"settings": {"tag": "api", "port": 10090}}]})", std::nullopt},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 0}]})", std::nullopt},
      {R"({"api": {"tag": "api"}, "inbounds": [{"tag": "api", "port": 70000}]})", std::nullopt},
      {R"({"api": {"address": "127.0.0.1", "port": 10085}})", std::nullopt},  // no such members in the core
      {R"({"api": {"listen": ""}})", std::nullopt},
      {R"({"routing": {"api": {"listen": "x"}}})", std::nullopt},
      {R"({"api": {"listen": "x")", "x"},
      {R"({"tag": "api"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(ApiAddressFromText(text), answer) << text;
}

}  // namespace
}  // namespace corvane
