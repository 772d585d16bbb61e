#include "core/net/address_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tunnel/bypass_subnet.h"

namespace corvane {
namespace {

TEST(CheckedIPv4, OnlyPlainDottedAddressesPass) {
  struct Case {
    std::string text;
    std::string checked;
  };
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.85.1", "10.0.85.1"},
      {"999.1.1.1", ""},           // looks like an address, is none
      {"1.2.3.256", ""},
      {"010.1.1.1", ""},           // octal to some readers
      {"1.2.3.04", ""},
      {"1.2.3.4 & del x", ""},
      {"8.8.8.8\"", ""},
      {"8.8.8.8\\", ""},
      {"a;b", ""},
      {"1.2.3.4;", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4\n", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"", ""},
      {std::string(300, '1'), ""},
      {"1.2.3.4" + std::string(300, ' '), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckedIPv4(c.text), c.checked) << c.text;
}

TEST(LooksLikeIPv4, KeepsItsLooseShape) {
  EXPECT_TRUE(LooksLikeIPv4("999.1.1.1"));
  EXPECT_TRUE(LooksLikeIPv4("010.1.1.1"));
  EXPECT_FALSE(LooksLikeIPv4("1.2.3.4 & del x"));
}

// The mask comes from any prefix 0 to 32, and host bits the user wrote are cleared (a route
// whose destination has bits outside its mask is refused). A prefix that is no decimal number
// from 0 to 32 gives the entry no route at all (a host route to a network address would be useless).
TEST(ParseBypassSubnet, MasksAndSkippedEntries) {
  struct Case {
    std::string entry;
    std::string network;  // empty: no route
    std::string mask;
  };
  const Case cases[] = {
      {"192.168.0.0/16", "192.168.0.0", "255.255.0.0"},
      {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
      {"10.1.2.0/24", "10.1.2.0", "255.255.255.0"},
      {"10.1.2.3/32", "10.1.2.3", "255.255.255.255"},
      {"172.16.0.0/12", "172.16.0.0", "255.240.0.0"},
      {"100.64.0.0/10", "100.64.0.0", "255.192.0.0"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"128.0.0.0/1", "128.0.0.0", "128.0.0.0"},
      {"10.1.2.0/23", "10.1.2.0", "255.255.254.0"},
      {"10.1.2.128/25", "10.1.2.128", "255.255.255.128"},
      {"10.1.2.4/30", "10.1.2.4", "255.255.255.252"},
      {"10.1.2.2/31", "10.1.2.2", "255.255.255.254"},
      {"172.20.5.9/12", "172.16.0.0", "255.240.0.0"},     // host bits cleared
      {"10.1.2.3/24", "10.1.2.0", "255.255.255.0"},
      {"255.255.255.255/17", "255.255.128.0", "255.255.128.0"},
      {"10.1.2.3", "10.1.2.3", "255.255.255.255"},        // no prefix: host route
      {"10.1.2.0/ 24", "10.1.2.0", "255.255.255.0"},      // white space before the number
      {"10.1.2.0/24abc", "10.1.2.0", "255.255.255.0"},    // reading stops at the first non-digit
      {"10.1.2.0/+24", "10.1.2.0", "255.255.255.0"},
      {"10.1.2.0/33", "", ""},
      {"10.1.2.0/-8", "", ""},
      {"10.1.2.0/2147483647", "", ""},
      {"10.1.2.0/abc", "", ""},
      {"10.1.2.0/", "", ""},
      {"10.1.2.0/+", "", ""},
      {"10.1.2.0/2147483648", "", ""},
      {"10.1.2.0/99999999999999999999999", "", ""},
      {"lan.example/24", "", ""},
      {"300.1.1.1/24", "", ""},
      {"1.2.3.4 & del x/24", "", ""},
      {"a;b", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto route = ParseBypassSubnet(c.entry);
    if (c.network.empty()) {
      EXPECT_FALSE(route) << c.entry;
      continue;
    }
    ASSERT_TRUE(route) << c.entry;
    EXPECT_EQ(route->network, c.network) << c.entry;
    EXPECT_EQ(route->mask, c.mask) << c.entry;
  }
}

}  // namespace
}  // namespace corvane
