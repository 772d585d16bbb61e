/*
 * Tests the text side of the control protocol: the status line, the start payload, the
 * little-endian request and frame layout, command names and the "ERR:" refusal prefix. A
 * parameterized table drives ParseStatusResponse through accepted and refused responses. A refusal
 * must copy the response into the error text and leave the output payload as it was, while success
 * must leave the error text alone. Round-trip checks pair ComposeStatusLine with the parser at the
 * int64 extremes and with the optional socks key.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ipc/protocol.h"

namespace corvane::ipc {
namespace {

// One row of the status table holds the response text, whether parsing should succeed, and the
// field values expected when it does.
struct StatusCase {
  const char* response;
  bool ok;
  bool running;
  bool tunnel;
  std::int64_t up;
  std::int64_t down;
};

class ParseStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ParseStatusTest, ParsesAsDocumented) {
  const StatusCase& c = GetParam();
  StatusPayload payload{true, true, 77, 88};  // a failed parse must leave it untouched
  std::string error = "unchanged";
  // ASSERT ends the test on a wrong result, so the field checks below run only when parser and row
  // agree.
  ASSERT_EQ(ParseStatusResponse(c.response, &payload, &error), c.ok) << c.response;
  if (c.ok) {
    EXPECT_EQ(error, "unchanged");
    EXPECT_EQ(payload.running, c.running);
    EXPECT_EQ(payload.tunnel, c.tunnel);
    EXPECT_EQ(payload.up, c.up);
    EXPECT_EQ(payload.down, c.down);
  } else {
    EXPECT_EQ(error, c.response);
    EXPECT_TRUE(payload.running);
    EXPECT_EQ(payload.up, 77);
  }
}

// The rows spell out the parser's rules. The text must begin with exactly "OK", even with no space
// after it. Keys are lower-case and split by any whitespace, and a later duplicate overwrites an
// earlier one. Unknown words and keys are skipped. A boolean is true only for "1". A number takes
// one optional sign and leading digits and ignores what follows them. The whole response is
// refused when no digit follows or the value leaves the int64 range.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseStatusTest,
    ::testing::Values(
        StatusCase{"OK", true, false, false, 0, 0},
        StatusCase{"OK running=1 tunnel=1 up=10 down=20", true, true, true, 10, 20},
        StatusCase{"OK running=1 tunnel=true up=5", true, true, false, 5, 0},
        StatusCase{"OK\trunning=1\n\ntunnel=0  up=-3\rdown=4", true, true, false, -3, 4},
        StatusCase{"OK up=12abc down=7 ", true, false, false, 12, 7},
        StatusCase{"OK up=1 up=2 running=1 running=0", true, false, false, 2, 0},
        StatusCase{"OK noise up=+9 weird=1 =5 Up=8", true, false, false, 9, 0},
        StatusCase{"OKrunning=1", true, true, false, 0, 0},
        StatusCase{"OK up=9223372036854775807 down=-9223372036854775808", true, false, false,
                   std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
        StatusCase{"OK up=9223372036854775808", false, false, false, 0, 0},
        StatusCase{"OK down=-9223372036854775809", false, false, false, 0, 0},
        StatusCase{"OK up=abc", false, false, false, 0, 0},
        StatusCase{"OK up=", false, false, false, 0, 0},
        StatusCase{"OK down=-", false, false, false, 0, 0},
        StatusCase{"OK up=+-5", false, false, false, 0, 0},
        StatusCase{"O", false, false, false, 0, 0},
        StatusCase{"", false, false, false, 0, 0},
        StatusCase{"ok running=1", false, false, false, 0, 0},
        StatusCase{"ERR:boom", false, false, false, 0, 0}));

// Either out-pointer may be null, and the accept or refuse result is still returned.
TEST(ParseStatus, AcceptsAbsentOutParameters) {
  EXPECT_TRUE(ParseStatusResponse("OK up=1", nullptr, nullptr));
  EXPECT_FALSE(ParseStatusResponse("nope", nullptr, nullptr));
}

TEST(StatusLine, ExactTextAndRoundTripAtExtremes) {
  // With socks unset, the line carries the four keys in this order, with false written as 0.
  EXPECT_EQ(ComposeStatusLine({true, false, 5, 0}), "OK running=1 tunnel=0 up=5 down=0");
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                         std::numeric_limits<std::int64_t>::max()}) {
    // For v = -1 this builds running=1, tunnel=0, up=-1 and down=0.
    const StatusPayload in{v < 0, v > 0, v, ~v};  // ~v covers the other extreme
    StatusPayload out;
    ASSERT_TRUE(ParseStatusResponse(ComposeStatusLine(in), &out, nullptr));
    EXPECT_EQ(out.running, in.running);
    EXPECT_EQ(out.tunnel, in.tunnel);
    EXPECT_EQ(out.up, in.up);
    EXPECT_EQ(out.down, in.down);
  }
}

// The proxy session's port goes last and only when known, so the four documented keys keep
// their text and order, and a parser that does not know the key skips it.
TEST(StatusLine, SocksPortIsAnOptionalLastKey) {
  StatusPayload proxy{true, true, 1, 2};
  proxy.socks = 10808;
  EXPECT_EQ(ComposeStatusLine(proxy), "OK running=1 tunnel=1 up=1 down=2 socks=10808");
  EXPECT_EQ(ComposeStatusLine({true, true, 1, 2}), "OK running=1 tunnel=1 up=1 down=2");

  // socks is taken only as plain digits from 1 to 65535. Zero, a sign, trailing letters, an empty
  // value or anything past 65535 leave it at 0 without failing the parse, unlike up and down,
  // where "12abc" reads as 12.
  struct Case {
    const char* line;
    std::uint16_t socks;
  } cases[] = {
      {"OK running=1 tunnel=1 up=1 down=2 socks=10808", 10808},
      {"OK socks=1", 1},
      {"OK socks=65535", 65535},
      {"OK socks=65536", 0},
      {"OK socks=0", 0},
      {"OK socks=-5", 0},
      {"OK socks=+5", 0},
      {"OK socks=12ab", 0},
      {"OK socks=", 0},
      {"OK running=1 up=3 down=4", 0},
  };
  for (const auto& c : cases) {
    StatusPayload out;
    ASSERT_TRUE(ParseStatusResponse(c.line, &out, nullptr)) << c.line;
    EXPECT_EQ(out.socks, c.socks) << c.line;
  }
  // A trailing socks key must not disturb the four keys before it.
  StatusPayload out;
  ASSERT_TRUE(ParseStatusResponse("OK running=1 tunnel=0 up=7 down=8 socks=900", &out, nullptr));
  EXPECT_TRUE(out.running);
  EXPECT_FALSE(out.tunnel);
  EXPECT_EQ(out.up, 7);
  EXPECT_EQ(out.down, 8);
}

// The payload is a mode byte, "1" for proxy-only and "0" otherwise, then a newline, then the
// config unchanged.
TEST(StartPayload, BuildAndSplit) {
  EXPECT_EQ(BuildStartPayload("{\"a\":1}", true), std::string("1\n{\"a\":1}"));
  EXPECT_EQ(BuildStartPayload("", false), std::string("0\n"));

  // SplitStartPayload judges the mode by the first byte alone and takes the config from the third
  // byte on. A payload of one or two bytes therefore gives an empty config, and embedded NUL bytes
  // are kept.
  struct Case {
    std::string payload;
    bool proxyOnly;
    std::string config;
  } cases[] = {
      {"1", true, ""},
      {"1\n", true, ""},
      {"0\n{}", false, "{}"},
      {"2\n{}", false, "{}"},          // any byte but "1" is tunnel mode
      {"1X[1]", true, "[1]"},          // the separator byte is not examined
      {std::string("1\n\0z", 4), true, std::string("\0z", 2)},
  };
  for (const auto& c : cases) {
    const StartRequest r = SplitStartPayload(c.payload);
    EXPECT_EQ(r.proxyOnly, c.proxyOnly) << c.payload;
    EXPECT_EQ(r.config, c.config) << c.payload;
  }
}

// The code and the length prefix are both little-endian 32-bit values. Code 2 and length 2 give 02
// 00 00 00 02 00 00 00, followed by the payload.
TEST(Wire, LittleEndianRequestAndFrame) {
  EXPECT_EQ(EncodeRequest(2, "ab"), std::string("\x02\0\0\0\x02\0\0\0ab", 10));
  EXPECT_EQ(EncodeFrame(""), std::string("\0\0\0\0", 4));
  const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(DecodeU32(bytes), 0x12345678u);
  // Codes 1 and 4 have names, while 0 and 5 read as "unknown".
  EXPECT_STREQ(CommandName(1), "ping");
  EXPECT_STREQ(CommandName(4), "status");
  EXPECT_STREQ(CommandName(0), "unknown");
  EXPECT_STREQ(CommandName(5), "unknown");
}

// IsRefusal needs the full four-byte "ERR:" prefix and hands back the rest as the message, which
// may be empty.
TEST(Refusal, PrefixAndMessage) {
  std::string message = "x";
  EXPECT_TRUE(IsRefusal("ERR:", &message));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(IsRefusal("ERR:Unknown command.", &message));
  EXPECT_EQ(message, "Unknown command.");
  EXPECT_FALSE(IsRefusal("ERR", &message));
  EXPECT_FALSE(IsRefusal("OK", &message));
}

}  // namespace
}  // namespace corvane::ipc
