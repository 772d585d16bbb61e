#include "core/proxy/proxy_config_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/config_text/regex_reference.h"

namespace corvane {
namespace {

// Ports in `taken` are held by someone else; free ports are handed out from 40000 upwards.
struct FakeMachine {
  std::set<std::int32_t> taken;
  std::uint16_t nextFree = 40000;
  std::vector<std::int32_t> asked;
  PortQuestions questions() {
    return {[this](std::int32_t port) {
              asked.push_back(port);
              return taken.count(port) == 0;
            },
            [this] { return nextFree == 0 ? std::uint16_t{0} : nextFree++; }};
  }
};

TEST(IsBalancedJson, Table) {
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
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"({"outbounds": [{"port": 443}]})", 10807},
      {R"({"inbounds": [{"port": 1, "tag": "in_proxy"}, {"port": 2}]})", 2},
      {R"({"inbounds": [{"protocol": "socks", "port": 3}], "x": {"tag": "in_proxy", "port": 4}})", 4},
      {R"({"inbounds": [{"port": 5, "protocol": "socks"}, {"port": 6}]})", 6},
      {R"({"inbounds": [{"port": 7, "protocol": "http"}]})", 7},
      {R"({"inbounds": [{"tag": "in_proxy", "port": 70000}, {"protocol": "socks", "port": 8}]})", 8},
      {R"({"inbounds": [{"tag": "in_proxy", "port": 99999999999}]})", 10807},
      {"", 10807},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(SocksPortOf(text), port) << text;
}

TEST(SocksPortOf, EqualsItsPatterns) {
  const std::regex rungs[] = {
      testing::Ecma(R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re"),
      testing::Ecma(R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re"),
      testing::Ecma(R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re"),
  };
  testing::TextGenerator generator(5);
  for (int i = 0; i < 3000; ++i) {
    const std::string config =
        generator.Next({"\"tag\"", "\"protocol\"", "\"inbounds\"", "\"port\""}, {"\"in_proxy\"", "\"socks\"", "1080", "70000"});
    std::uint16_t expected = 10807;
    for (const std::regex& rung : rungs) {
      const auto digits = testing::RegexGroup(config, rung);
      if (!digits) continue;
      const std::string trimmed = digits->substr(std::min(digits->find_first_not_of('0'), digits->size() - 1));
      if (trimmed.size() < 10 && std::stol(trimmed) <= 65535) {
        expected = static_cast<std::uint16_t>(std::stol(trimmed));
        break;
      }
    }
    ASSERT_EQ(SocksPortOf(config), expected) << ::testing::PrintToString(config);
  }
}

TEST(MoveTakenPorts, TakenPortsMoveFreeAndZeroStay) {
  FakeMachine machine;
  machine.taken = {10808, 443, 9000};
  std::string text =
      R"({"inbounds": [{"port": 10808, "protocol": "socks"}, {"port": 0}, {"port": 10809}],)"
      R"( "outbounds": [{"address": "s.example", "port": 443}], "api": {"listen": "127.0.0.1 : 9000"}, "x": "127.0.0.1:10809"})";
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kChanged);
  EXPECT_EQ(text, R"({"inbounds": [{"port": 40000, "protocol": "socks"}, {"port": 0}, {"port": 10809}],)"
                  R"( "outbounds": [{"address": "s.example", "port": 40001}], "api": {"listen": "127.0.0.1 : 40002"}, "x": "127.0.0.1:10809"})");
  // Every number in 1..65535 is asked about, in text order, the first pass before the second.
  EXPECT_EQ(machine.asked, (std::vector<std::int32_t>{10808, 10809, 443, 9000, 10809}));
}

TEST(MoveTakenPorts, NothingToMoveOrNoFreePort) {
  FakeMachine machine;
  std::string text = R"({"port": 1080, "port": 65536, "port": 0})";
  const std::string before = text;
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
  EXPECT_EQ(text, before);
  EXPECT_EQ(machine.asked, std::vector<std::int32_t>{1080});

  machine.taken = {1080};
  machine.nextFree = 0;
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
  EXPECT_EQ(text, before);
}

TEST(MoveTakenPorts, ANumberBeyond32BitsAbandonsWithTheTextUntouched) {
  FakeMachine machine;
  machine.taken = {1080};
  for (const char* input : {R"({"port": 1080, "port": 2147483648})", R"({"port": 1080, "x": "127.0.0.1:99999999999"})"}) {
    std::string text = input;
    EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kAbandoned) << input;
    EXPECT_EQ(text, input);
  }
  std::string text = R"({"port": 2147483647})";
  EXPECT_EQ(MoveTakenPorts(text, machine.questions()), PortMove::kUnchanged);
}

TEST(MoveTakenPorts, EqualsWalkingThePatternsWithStdRegex) {
  const std::regex passes[] = {testing::Ecma(R"re("port"\s*:\s*(\d+))re"),
                               testing::Ecma(R"re(127\.0\.0\.1\s*:\s*(\d+))re")};
  testing::TextGenerator generator(11);
  for (int i = 0; i < 2000; ++i) {
    const std::string input = generator.Next({"\"port\"", "127.0.0.1"}, {"7", "10808", "0", "65536"});
    // Reference: odd ports are taken; replacements count up from 50000.
    std::string expected = input;
    bool abandoned = false;
    std::uint16_t next = 50000;
    for (const std::regex& pass : passes) {
      std::size_t from = 0;
      while (const auto hit = testing::RegexFirst(expected, pass, from)) {
        const std::string digits = expected.substr(hit->groupPosition, hit->groupLength);
        const std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (trimmed.size() > 10 || std::stoll(trimmed) > 2147483647) {
          abandoned = true;
          break;
        }
        const long long port = std::stoll(trimmed);
        std::string now = digits;
        if (port >= 1 && port <= 65535 && port % 2 == 1) now = std::to_string(next++);
        expected.replace(hit->groupPosition, hit->groupLength, now);
        from = hit->groupPosition + now.size();
      }
      if (abandoned) break;
    }
    std::uint16_t counter = 50000;
    const PortQuestions odd{[](std::int32_t port) { return port % 2 == 0; }, [&counter] { return counter++; }};
    std::string actual = input;
    const PortMove result = MoveTakenPorts(actual, odd);
    ASSERT_EQ(result == PortMove::kAbandoned, abandoned) << ::testing::PrintToString(input);
    ASSERT_EQ(actual, abandoned ? input : expected) << ::testing::PrintToString(input);
  }
}

TEST(AddStatsMembers, PolicyThenStatsAfterTheFirstBrace) {
  std::string text = "{\"log\": {}}";
  EXPECT_TRUE(AddStatsMembers(text));
  EXPECT_EQ(text,
            "{\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
            "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },\n  \"stats\": {},\"log\": {}}");
  EXPECT_FALSE(AddStatsMembers(text));

  text = "{}";
  EXPECT_TRUE(AddStatsMembers(text));
  EXPECT_EQ(text.substr(text.size() - 15), "\n  \"stats\": {}}");  // no comma before the close

  text = "[\"stats\", \"policy\"]";
  EXPECT_FALSE(AddStatsMembers(text));
  text = "no object";
  EXPECT_FALSE(AddStatsMembers(text));
  EXPECT_EQ(text, "no object");
}

TEST(HasApiMember, KeyAndColon) {
  EXPECT_TRUE(HasApiMember(R"({"api" :{}})"));
  EXPECT_TRUE(HasApiMember(R"({"api":)"));
  EXPECT_FALSE(HasApiMember(R"({"tag": "api"})"));
  EXPECT_FALSE(HasApiMember(R"({"API": {}})"));
}

TEST(ChooseApiPort, DefaultThenFreeThenDefaultAgain) {
  FakeMachine machine;
  EXPECT_EQ(ChooseApiPort(machine.questions()), 10085);
  machine.taken = {10085};
  EXPECT_EQ(ChooseApiPort(machine.questions()), 40000);
  machine.nextFree = 0;
  EXPECT_EQ(ChooseApiPort(machine.questions()), 10085);
}

std::string ApiBody(int port) {
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

TEST(InsertApiMember, AfterTheLogMemberOrFirstOfAll) {
  struct Case {
    std::string input;
    std::string expected;
  };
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
  };
  for (const Case& c : cases) {
    std::string text = c.input;
    EXPECT_TRUE(InsertApiMember(text, 10085)) << c.input;
    EXPECT_EQ(text, c.expected) << c.input;
  }
  std::string text = "[1]";
  EXPECT_FALSE(InsertApiMember(text, 10085));
  EXPECT_EQ(text, "[1]");
}

TEST(ApiAddressFromText, AnswerTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"api": {"listen": "127.0.0.1:10085"}})", "127.0.0.1:10085"},
      {R"({"API" : {"tag": "api", "listen": "[::1]:1"}})", "[::1]:1"},
      {R"({"api": {"address": "127.0.0.1", "port": 10085}})", "127.0.0.1:10085"},
      {R"({"api": {"port": 10085}})", "127.0.0.1:10085"},
      {R"({"api": {"address": "10.0.0.1"}})", "10.0.0.1"},
      {R"({"api": {"address": "10.0.0.1:5", "port": 6}})", "10.0.0.1:5"},
      {R"({"api": {"tag": "api"}})", std::nullopt},
      {R"({"api": {"tag": "api"}, "listen": "x"})", std::nullopt},  // the body ends at the first "}"
      {R"({"api": {"settings": {}, "listen": "x"}})", std::nullopt},
      {R"({"api": {"listen": "x")", std::nullopt},
      {R"({"tag": "api"})", std::nullopt},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(ApiAddressFromText(text), answer) << text;
}

}  // namespace
}  // namespace corvane
