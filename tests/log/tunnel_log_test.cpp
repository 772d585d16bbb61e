#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/tunnel_log.h"
#include "tests/support/test_support.h"

std::string LineEndOnDisk();

namespace corvane {
namespace {

using corvane::testing::ReadFileBytes;
using corvane::testing::WriteFileBytes;

// On the stand-in target the program-data folder is redirected; under Wine this is the
// prefix's own C:\ProgramData, so the test owns the files it starts from.
class TunnelLogTest : public ::testing::Test {
 protected:
  TunnelLogTest() : folder_("log"), programData_("CORVANE_PROGRAMDATA", folder_.path().string()) {
    std::error_code ec;
    std::filesystem::remove(log::CurrentLogPath(), ec);
    std::filesystem::remove(log::OldLogPath(), ec);
  }
  ~TunnelLogTest() override {
    std::error_code ec;
    std::filesystem::remove(log::CurrentLogPath(), ec);
    std::filesystem::remove(log::OldLogPath(), ec);
  }

  std::vector<std::string> Lines() { return corvane::testing::SplitLines(ReadFileBytes(log::CurrentLogPath())); }

  corvane::testing::TempFolder folder_;
  corvane::testing::ScopedEnv programData_;
};

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(TunnelLogTest, CreatesFoldersAndStampsEachLine) {
  TunnelLog("VPN Service: hello");
  TunnelLog("");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "VPN Service: hello");
  EXPECT_EQ(lines[1].size(), 20u);  // timestamp and one space
  EXPECT_TRUE(std::regex_search(lines[1], kStamp));
}

TEST_F(TunnelLogTest, LineEndOnDiskIsThePlatformTextEnd) {
  TunnelLog("a\nb");
  const std::string text = ReadFileBytes(log::CurrentLogPath());
  const std::string end = LineEndOnDisk();
  EXPECT_EQ(text.substr(20), "a" + end + "b" + end);
}

TEST_F(TunnelLogTest, ExactlyThresholdIsNotRotatedOneMoreIs) {
  std::filesystem::create_directories(log::LogFolder());
  WriteFileBytes(log::CurrentLogPath(), std::string(log::kRotateAboveBytes, 'a'));
  TunnelLog("appended");
  EXPECT_FALSE(std::filesystem::exists(log::OldLogPath()));
  EXPECT_GT(std::filesystem::file_size(log::CurrentLogPath()), log::kRotateAboveBytes);

  // Now larger than the threshold: the next line starts a new file, replacing the old one.
  WriteFileBytes(log::OldLogPath(), "older generation");
  TunnelLog("fresh");
  EXPECT_GT(std::filesystem::file_size(log::OldLogPath()), log::kRotateAboveBytes);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "fresh");
}

TEST_F(TunnelLogTest, UndeletableOldGenerationKeepsTheCurrentFileGrowing) {
  // A non-empty folder named tunnel.log.old can be neither deleted nor replaced.
  std::filesystem::create_directories(log::OldLogPath());
  WriteFileBytes(log::OldLogPath() / "keep", "x");
  WriteFileBytes(log::CurrentLogPath(), std::string(log::kRotateAboveBytes + 1, 'a'));
  TunnelLog("one");
  TunnelLog("two");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // the filler has no line end, so "one" continues its line
  EXPECT_EQ(lines[0].size(), log::kRotateAboveBytes + 1 + 20 + 3);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " one");
  EXPECT_EQ(lines.back().substr(20), "two");
  EXPECT_TRUE(std::filesystem::is_directory(log::OldLogPath()));
  std::filesystem::remove_all(log::OldLogPath());
}

TEST_F(TunnelLogTest, UnwritableFolderLosesTheLineSilently) {
  // A file where the logs folder should be: nothing can be created below it.
  std::filesystem::create_directories(log::LogFolder().parent_path());
  std::error_code ec;
  std::filesystem::remove_all(log::LogFolder(), ec);
  WriteFileBytes(log::LogFolder(), "not a folder");
  TunnelLog("lost");
  EXPECT_EQ(ReadFileBytes(log::LogFolder()), "not a folder");
  std::filesystem::remove(log::LogFolder());
}

TEST_F(TunnelLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      const std::string body(100 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) TunnelLog("T" + std::to_string(t) + ":" + body);
    });
  for (auto& th : threads) th.join();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 23u);
    const int t = line[21] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(20), "T" + std::to_string(t) + ":" + std::string(100 + t * 13, static_cast<char>('a' + t)));
  }
}

TEST_F(TunnelLogTest, LogMessageGoesToStandardOutputAndThePluginMarker) {
  ::testing::internal::CaptureStdout();
  LogMessage("connect requested");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Tessarine] connect requested\n");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "[plugin] connect requested");
}

TEST(TunnelLogFormat, TimestampLayout) {
  const std::string stamp = log::FormatTimestamp(0);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << stamp;
}

}  // namespace
}  // namespace corvane
