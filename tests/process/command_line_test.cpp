/*
 * Checks the exact command lines built for Xray and tun2socks, and that SplitCommandLine splits a
 * line the way the C runtime does (whitespace, quotes, backslash runs, doubled quotes), so a built
 * line splits back into its own parts.
 */
#include "core/process/command_line.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CommandLines, ExactForms) {
  // Only the program and config paths are quoted, so "a b" stays one argument; the run form has no
  // "run" word, while the test form does.
  EXPECT_EQ(XrayRunCommandLine("C:\\a b\\xray.exe", "C:\\t\\c.json"), "\"C:\\a b\\xray.exe\" -config \"C:\\t\\c.json\"");
  EXPECT_EQ(XrayTestCommandLine("x.exe", "c.json"), "\"x.exe\" run -test -config \"c.json\"");
  EXPECT_EQ(XrayCaptureCommandLine("x.exe", "api statsquery -server=127.0.0.1:10086"),
            "\"x.exe\" api statsquery -server=127.0.0.1:10086");
  EXPECT_EQ(Tun2SocksCommandLine("C:\\p\\tun2socks.exe", 10807),
            "\"C:\\p\\tun2socks.exe\" -device tun://Corvane -proxy socks5://127.0.0.1:10807 -loglevel info");
  EXPECT_EQ(Tun2SocksCommandLine("t", 65535), "\"t\" -device tun://Corvane -proxy socks5://127.0.0.1:65535 -loglevel info");
}

TEST(CommandLines, SplitLikeTheCRuntime) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"  a  b\t c ", {"a", "b", "c"}},
      {"\"C:\\a b\\x.exe\" -config \"c d.json\"", {"C:\\a b\\x.exe", "-config", "c d.json"}},
      {"api statsquery -s 127.0.0.1:1 -pattern \"\"", {"api", "statsquery", "-s", "127.0.0.1:1", "-pattern", ""}},
      {"a\\\\b \\\"q\\\" x\\\\\\\"y", {"a\\\\b", "\"q\"", "x\\\"y"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"ab\"c d\"e", {"abc de"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLines, SplitRoundTripsQuotedPaths) {
  const std::string xray = "/tmp/with space/xray.exe";
  const std::string config = "/tmp/x/vpn_config_1700000000000.json";
  // A path containing a space must come back as one argument.
  EXPECT_EQ(SplitCommandLine(XrayRunCommandLine(xray, config)), (std::vector<std::string>{xray, "-config", config}));
  EXPECT_EQ(SplitCommandLine(XrayTestCommandLine(xray, config)),
            (std::vector<std::string>{xray, "run", "-test", "-config", config}));
}

}  // namespace
}  // namespace corvane
