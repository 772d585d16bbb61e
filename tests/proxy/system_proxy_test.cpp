/*
 * Checks that setting the system proxy writes the SOCKS server text and bypass list, and that
 * clearing only drops the flags to direct while server and bypass stay. Also checks that the
 * bypass list holds exactly loopback and the private IPv4 ranges.
 */
#include "core/proxy/system_proxy.h"

#include <gtest/gtest.h>

#include "tests/proxy/proxy_world.h"

namespace corvane {
namespace {

using testing::ProxyWorld;

TEST(SystemProxy, SetThenClearChangesOnlyTheFlags) {
  ProxyWorld world;
  SystemProxyTexts texts;
  ASSERT_TRUE(SetSystemProxy("localhost", 10807, texts));
  EXPECT_EQ(texts.server, L"socks=localhost:10807");
  EXPECT_EQ(texts.bypass.size(), 174u);
  EXPECT_TRUE(testing::ProxyPointsAt(10807));

  ASSERT_TRUE(ClearSystemProxy());
  SystemProxySettings after;
  ASSERT_TRUE(ReadSystemProxy(after));
  // Under Wine the bypass is not stored, hence the guard below.
  EXPECT_EQ(after.flags, kProxyFlagsDirect);  // automatic detection is off too
  EXPECT_EQ(after.server, "socks=localhost:10807");
  if (!testing::RunningUnderWine()) {
    EXPECT_EQ(after.bypass, kProxyBypassList);
  }
}

TEST(SystemProxy, BypassListCoversThePrivateRangesOnly) {
  const std::string list = kProxyBypassList;
  // 174 is the joined length: localhost 9, 127.* 5, 10.* 4, sixteen 172.16.* to 172.31.* at 8 each
  // (128), 192.168.* 9, and 19 semicolons.
  EXPECT_EQ(list.size(), 174u);
  std::vector<std::string> entries;
  // The <= bound also pushes the entry after the last semicolon; start then passes size and ends
  // the loop.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> expected = {"localhost", "127.*", "10.*"};
  for (int octet = 16; octet <= 31; ++octet) expected.push_back("172." + std::to_string(octet) + ".*");
  expected.push_back("192.168.*");
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace corvane
