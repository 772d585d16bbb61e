/*
 * Table-driven tests check that NeutraliseLogFilePaths empties the string values of access and
 * error under a top-level log object. Keys match regardless of case or escapes. Nested log
 * objects, non-string values, the value "none", comments and braces or quotes inside strings are
 * left alone. Expected derives the realistic case's answer from its own input. A separate test
 * feeds deeply nested and very long texts to show they are handled in one pass.
 */
#include "service/log_path_guard.h"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

// One table row, where name becomes the generated test name, in is the text given to the function
// and out is the exact text expected back.
struct GuardCase {
  const char* name;
  std::string in;
  std::string out;
};

class LogPathGuard : public ::testing::TestWithParam<GuardCase> {};

// Comparison is byte for byte, so CR LF, spacing and every untouched character must survive
// unchanged.
TEST_P(LogPathGuard, EmptiesOnlyTheLogFiles) { EXPECT_EQ(NeutraliseLogFilePaths(GetParam().in), GetParam().out); }

// A configuration as users write them: inbounds with "port" first, several inbounds, their
// own dns, policy and routing, pretty-printed with CR LF.
const std::string kRealistic =
    "{\r\n  \"log\": {\r\n    \"access\": \"C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts\",\r\n"
    "    \"error\": \"C:\\\\ProgramData\\\\x.log\",\r\n    \"loglevel\": \"warning\"\r\n  },\r\n"
    "  \"inbounds\": [\r\n    {\"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"tag\": \"socks-in\"},\r\n"
    "    {\"port\": 10809, \"protocol\": \"http\", \"settings\": {\"log\": {\"access\": \"keep\"}}}\r\n  ],\r\n"
    "  \"dns\": {\"servers\": [\"1.1.1.1\"]},\r\n  \"policy\": {\"levels\": {\"0\": {\"handshake\": 4}}},\r\n"
    "  \"routing\": {\"rules\": [{\"type\": \"field\", \"outboundTag\": \"direct\", \"domain\": [\"geosite:cn\"]}]},\r\n"
    "  \"outbounds\": [{\"protocol\": \"vless\", \"tag\": \"proxy\", \"settings\": {\"vnext\": [{\"address\": "
    "\"203.0.113.5\", \"port\": 443}]}}]\r\n}\r\n";

// Builds the realistic answer by erasing the first occurrence of each log path, leaving "" in its
// place; the "keep" under an inbound's settings is not cut, since that log object is nested.
std::string Expected(std::string text) {
  const auto cut = [&](const std::string& value) {
    const auto at = text.find(value);
    text.erase(at, value.size());
  };
  cut("C:\\\\Windows\\\\System32\\\\drivers\\\\etc\\\\hosts");
  cut("C:\\\\ProgramData\\\\x.log");
  return text;
}

// The last lambda turns each row's name into the test name, so each row must carry a distinct name
// usable as an identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, LogPathGuard,
    ::testing::Values(
        GuardCase{"Realistic", kRealistic, Expected(kRealistic)},
        GuardCase{"NoLog", R"({"inbounds": []})", R"({"inbounds": []})"},
        GuardCase{"LevelOnly", R"({"log":{"loglevel":"debug"}})", R"({"log":{"loglevel":"debug"}})"},
        GuardCase{"NoneIsKept", R"({"log":{"access":"none","error":"e.txt"}})", R"({"log":{"access":"none","error":""}})"},
        GuardCase{"NestedLogUntouched", R"({"x":{"log":{"access":"a"}},"log":{"access":"b"}})",
                  R"({"x":{"log":{"access":"a"}},"log":{"access":""}})"},
        GuardCase{"KeysFoldedLikeXray", R"({"LOG":{"Access":"a","ERROR":"b"}})", R"({"LOG":{"Access":"","ERROR":""}})"},
        GuardCase{"EscapedKeys", R"({"\u006cog":{"acce\u0073s":"a"}})", R"({"\u006cog":{"acce\u0073s":""}})"},
        GuardCase{"LongSAndKelvinFold", "{\"log\":{\"acce\xC5\xBF\xC5\xBF\":\"a\"}}",
                  "{\"log\":{\"acce\xC5\xBF\xC5\xBF\":\"\"}}"},
        GuardCase{"DuplicateLogBlocks", R"({"log":{"error":"1"},"log":{"error":"2"}})",
                  R"({"log":{"error":""},"log":{"error":""}})"},
        GuardCase{"BracesAndQuotesInStrings", R"({"a":"}{\"","log":{"access":"p\"}"}, "b":"log"})",
                  R"({"a":"}{\"","log":{"access":""}, "b":"log"})"},
        GuardCase{"CommentsSkipped", "{/* { */\"log\": // }\n{# }\n\"access\": \"a\"}}",
                  "{/* { */\"log\": // }\n{# }\n\"access\": \"\"}}"},
        GuardCase{"ValueThatIsNotAString", R"({"log":{"access":null,"error":5}})", R"({"log":{"access":null,"error":5}})"},
        GuardCase{"OpenStringAtEnd", R"({"log":{"access":"unterminated)", R"({"log":{"access":"unterminated)"},
        GuardCase{"KeyAsValueNotMatched", R"({"log":{"loglevel":"access","x":"error"}})",
                  R"({"log":{"loglevel":"access","x":"error"}})"}),
    [](const ::testing::TestParamInfo<GuardCase>& p) { return std::string(p.param.name); });

TEST(LogPathGuardLarge, DeepAndLongTextsInOnePass) {
  std::string deep(1 << 20, '[');  // nesting that a recursive reader would not survive
  EXPECT_EQ(NeutraliseLogFilePaths(deep), deep);
  // Only the one-byte access value "a" should go, so the output is exactly one byte shorter while
  // the 16 MiB padding string passes through.
  std::string big = "{\"log\":{\"access\":\"a\"},\"pad\":\"" + std::string(16 << 20, 'x') + "\"}";
  const std::string out = NeutraliseLogFilePaths(big);
  EXPECT_EQ(out.size(), big.size() - 1);
  // Those first 20 bytes are {"log":{"access":""}, the emptied log block.
  EXPECT_EQ(out.compare(0, 20, "{\"log\":{\"access\":\"\"}"), 0);
}

}  // namespace
}  // namespace corvane::service
