#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "core/net/ipconfig_gateway.h"

namespace corvane::net {
namespace {

const char kPattern[] = R"(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))";

std::optional<std::string> ByRegex(const std::string& text) {
  static const std::regex pattern(kPattern, std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return m[1].str();
}

struct GatewayCase {
  const char* text;
  std::optional<std::string> gateway;
};

TEST(IpconfigGateway, Table) {
  const GatewayCase cases[] = {
      {"   Default Gateway . . . . . . . . . : 192.168.1.1\r\n", "192.168.1.1"},
      // An IPv6 gateway first: that entry is passed over for the next one.
      {"   Default Gateway . . . . . . . . . : fe80::1%12\r\n                                       192.168.1.1\r\n"
       "Ethernet 2:\r\n   Default Gateway . . . . . . . . . : 10.0.0.1\r\n",
       "10.0.0.1"},
      // White space after the colon may span lines.
      {"Default Gateway . . :\r\n\r\n   \t172.16.0.1", "172.16.0.1"},
      {"Default Gateway . . : \r\n", std::nullopt},
      {"Default Gateway:10.0.0.1", std::nullopt},  // no white space
      {"default gateway . : 10.0.0.1", std::nullopt},  // case-sensitive
      {"Default Gateway . : 1234.1.1.1\nDefault Gateway . : 1.2.3.4", "1.2.3.4"},
      {"Default Gateway . : 1.2.3.4567", "1.2.3.456"},  // the last group takes three digits
      {"Default Gateway . : 1.2.3", std::nullopt},
      {"Default Gateway Default Gateway : 8.8.4.4", "8.8.4.4"},
      {"Default Gateway . . . . . \n\n no colon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindIpconfigGateway(c.text), c.gateway) << c.text;
    EXPECT_EQ(ByRegex(c.text), c.gateway) << "case disagrees with the pattern itself: " << c.text;
  }
}

// Random texts over the alphabet that matters, checked against the pattern itself.
TEST(IpconfigGateway, AgreesWithThePatternOnRandomTexts) {
  const std::vector<std::string> pieces = {"Default Gateway", "Default Gatewa", ":", " ", "\r\n", "\t", ".",
                                           "1", "12", "123", "1234", "a", "fe80::1", ". . . :"};
  std::mt19937 random(20261214);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int count = static_cast<int>(random() % 14);
    for (int p = 0; p < count; ++p) text += pieces[random() % pieces.size()];
    ASSERT_EQ(FindIpconfigGateway(text), ByRegex(text)) << text;
  }
}

// Many labels before one far colon: the search stays linear (a quadratic one would not
// finish in the test's time), and a 16 MiB run of non-colons cannot exhaust the stack.
TEST(IpconfigGateway, LongAdversarialTextsFinish) {
  std::string labels;
  for (int i = 0; i < 200000; ++i) labels += "Default Gateway";
  EXPECT_EQ(FindIpconfigGateway(labels + ": 10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(FindIpconfigGateway(labels + ":x"), std::nullopt);
  EXPECT_EQ(FindIpconfigGateway("Default Gateway" + std::string(16 << 20, '.') + ":\n 9.9.9.9"), "9.9.9.9");
}

}  // namespace
}  // namespace corvane::net
