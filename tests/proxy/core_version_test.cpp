#include "core/proxy/core_version.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "core/proxy/xray_runner.h"
#include "tests/proxy/proxy_world.h"

namespace corvane {
namespace {

using testing::Eventually;
using testing::FreeLoopbackPort;
using testing::ProxyPointsAt;
using testing::ProxyWorld;
using testing::UserConfig;

const std::string kStandinVersionLine = "Xray 1.8.4 (stand-in) Custom (go1.21.4 windows/amd64)";

TEST(FindXrayVersionNumber, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {kStandinVersionLine + "\nA unified platform for anti-censorship.\n", "1.8.4"},
      {"Xray\t\r\n 25.10.15 (Xray, Penetrates Everything.)", "25.10.15"},
      {"Xray 1.8 and later Xray 2.0.1", "2.0.1"},
      {"XrayXray 3.4.5", "3.4.5"},
      {"Xray 1.2.3.4", "1.2.3"},
      {"Xray 10.20.30beta", "10.20.30"},
      {"xray 1.2.3", ""},
      {"Xray1.2.3", ""},
      {"Xray 1..2.3", ""},
      {"Xray .1.2.3", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FindXrayVersionNumber(text).value_or(""), expected) << text;
}

TEST(FindXrayVersionNumber, AgreesWithThePatternOnRandomTexts) {
  const std::regex pattern(R"(Xray\s+(\d+\.\d+\.\d+))");
  const std::string pieces[] = {"Xray", " ", "\t", "1", "23", ".", "X", "ray", "a", "\n", "0."};
  std::mt19937 random(20261214);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    std::smatch match;
    const std::string expected = std::regex_search(text, match, pattern) ? match[1].str() : "";
    ASSERT_EQ(FindXrayVersionNumber(text).value_or(""), expected) << text;
  }
}

TEST(FindXrayVersionNumber, LongHostileTextsFinish) {
  // Many near-matches: each candidate is given up at its first wrong character.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "Xray 1.2 ";
  EXPECT_FALSE(FindXrayVersionNumber(text));
  text = "Xray " + std::string(4 << 20, ' ') + std::string(4 << 20, '7') + ".";
  EXPECT_FALSE(FindXrayVersionNumber(text));
}

TEST(CoreVersion, DuringASessionAfterStopAndWithoutXray) {
  ProxyWorld world;
  XrayRunner runner{world.xray()};
  EXPECT_EQ(runner.GetCoreVersion(), "1.8.4");
  const int socks = FreeLoopbackPort();
  ASSERT_TRUE(runner.Start(UserConfig(socks)));
  ASSERT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  // The session's statistics client comes a moment after the system proxy is set.
  std::string line;
  EXPECT_TRUE(Eventually(
      [&] {
        line = runner.GetCoreVersion();
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows console program's line end
        return line == kStandinVersionLine;
      },
      6000))
      << line;
  runner.Stop();
  EXPECT_EQ(runner.GetCoreVersion(), "1.8.4");

  XrayRunner without{std::filesystem::path()};
  EXPECT_EQ(without.GetCoreVersion(), "Unknown");
  XrayRunner gone{world.root() / "missing" / "xray.exe"};
  EXPECT_EQ(gone.GetCoreVersion(), "Unknown");
}

TEST(CoreVersion, AProbeFindsAnXrayThatAppearedLater) {
  ProxyWorld world;
  const auto here = std::filesystem::current_path();
  const auto place = world.root() / "app";
  std::filesystem::create_directories(place / "xray");
  std::filesystem::current_path(place);
  XrayRunner runner{std::filesystem::path()};
  EXPECT_FALSE(runner.Start(UserConfig(FreeLoopbackPort())));
  std::filesystem::copy_file(world.xray(), place / "xray" / "xray.exe");
  runner.SetProbeWaitsForTest({1000, 300, 3000});
  runner.GetServerDelay(UserConfig(FreeLoopbackPort()), "http://127.0.0.1:1/");
  std::filesystem::current_path(here);
  EXPECT_TRUE(std::filesystem::equivalent(runner.XrayPath(), place / "xray" / "xray.exe"));
  const int socks = FreeLoopbackPort();
  EXPECT_TRUE(runner.Start(UserConfig(socks)));
  EXPECT_TRUE(Eventually([&] { return ProxyPointsAt(socks); }, 6000));
  runner.Stop();
}

}  // namespace
}  // namespace corvane
