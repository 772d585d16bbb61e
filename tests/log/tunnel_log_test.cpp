/*
 * Checks what TunnelLog and LogMessage write. Each line starts with a 19-character local-time
 * stamp and a space. A line break inside a message becomes the platform's line end. The current
 * file rotates into the old generation once it is larger than kRotateAboveBytes. When the machine
 * folder is unusable, lines go to the account's own log. Lines from many threads stay whole. The
 * fixture points the program-data and local-app-data variables at a temporary folder and removes
 * every log file before and after each test. The two platform files supply the line end and the
 * time-zone reload.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/tunnel_log.h"
#include "tests/support/test_support.h"

// Defined once per platform as the bytes that close each written line, so one expectation fits
// both targets.
std::string LineEndOnDisk();
// The C runtime reads TZ again.
void ReloadTimeZone();

namespace corvane {
namespace {

using corvane::testing::ReadFileBytes;
using corvane::testing::WriteFileBytes;

// On the stand-in target the program-data folder is redirected; under Wine this is the
// prefix's own C:\ProgramData, so the test owns the files it starts from.
class TunnelLogTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so folder_ already exists when both variables are
  // pointed into it.
  TunnelLogTest()
      : folder_("log"),
        programData_("CORVANE_PROGRAMDATA", folder_.path().string()),
        localAppData_("CORVANE_LOCALAPPDATA", (folder_.path() / "local").string()) {
    std::filesystem::create_directories(folder_.path() / "local");
    // Clearing the logs here and in the destructor means each test starts with no log file and
    // leaves none for the next.
    RemoveLogs();
  }
  ~TunnelLogTest() override { RemoveLogs(); }

  static void RemoveLogs() {
    // The error_code overloads make a file that is already absent a quiet no-op instead of an
    // exception.
    std::error_code ec;
    std::filesystem::remove(log::CurrentLogPath(), ec);
    std::filesystem::remove(log::OldLogPath(), ec);
    if (!log::UserLogFolder().empty()) std::filesystem::remove(log::UserLogFolder() / "tunnel.log", ec);
  }

  // Reads only the current generation, never tunnel.log.old or the account's fallback log.
  std::vector<std::string> Lines() { return corvane::testing::SplitLines(ReadFileBytes(log::CurrentLogPath())); }

  corvane::testing::TempFolder folder_;
  corvane::testing::ScopedEnv programData_;
  corvane::testing::ScopedEnv localAppData_;  // the stand-in's; Windows asks the shell
};

// The stamp plus its space is 20 characters, which is why the tests compare substr(20) with the
// message.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(TunnelLogTest, CreatesFoldersAndStampsEachLine) {
  TunnelLog("VPN Service: hello");
  // An empty message still produces a line holding only the stamp.
  TunnelLog("");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "VPN Service: hello");
  EXPECT_EQ(lines[1].size(), 20u);  // timestamp and one space
  EXPECT_TRUE(std::regex_search(lines[1], kStamp));
}

TEST_F(TunnelLogTest, LineEndOnDiskIsThePlatformTextEnd) {
  // Only the first part gets a stamp: on Windows the text after it is "a\r\nb\r\n", on POSIX
  // "a\nb\n".
  TunnelLog("a\nb");
  const std::string text = ReadFileBytes(log::CurrentLogPath());
  const std::string end = LineEndOnDisk();
  EXPECT_EQ(text.substr(20), "a" + end + "b" + end);
}

// Rotation happens only when the file is strictly larger than the threshold before the write, not
// when it is equal.
TEST_F(TunnelLogTest, ExactlyThresholdIsNotRotatedOneMoreIs) {
  std::filesystem::create_directories(log::LogFolder());
  WriteFileBytes(log::CurrentLogPath(), std::string(log::kRotateAboveBytes, 'a'));
  TunnelLog("appended");
  EXPECT_FALSE(std::filesystem::exists(log::OldLogPath()));
  EXPECT_GT(std::filesystem::file_size(log::CurrentLogPath()), log::kRotateAboveBytes);

  // Now larger than the threshold: the next line starts a new file, replacing the old one.
  WriteFileBytes(log::OldLogPath(), "older generation");
  // The current file is now over the threshold, so it replaces "older generation"; the old file's
  // size proves it was the previous current file.
  TunnelLog("fresh");
  EXPECT_GT(std::filesystem::file_size(log::OldLogPath()), log::kRotateAboveBytes);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "fresh");
}

TEST_F(TunnelLogTest, UndeletableOldGenerationKeepsTheCurrentFileGrowing) {
  // A non-empty folder named tunnel.log.old can be neither deleted nor replaced.
  std::filesystem::create_directories(log::OldLogPath());
  // The entry inside keeps the folder non-empty, so neither removal nor replacement of it can
  // succeed.
  WriteFileBytes(log::OldLogPath() / "keep", "x");
  // One byte over the threshold, so each of the two writes below attempts a rotation that fails.
  WriteFileBytes(log::CurrentLogPath(), std::string(log::kRotateAboveBytes + 1, 'a'));
  TunnelLog("one");
  TunnelLog("two");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);  // the filler has no line end, so "one" continues its line
  // Worked length: the N+1 filler bytes, then the 20-byte stamp, then the 3 bytes of "one", all on
  // one line.
  EXPECT_EQ(lines[0].size(), log::kRotateAboveBytes + 1 + 20 + 3);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " one");
  EXPECT_EQ(lines.back().substr(20), "two");
  EXPECT_TRUE(std::filesystem::is_directory(log::OldLogPath()));
  std::filesystem::remove_all(log::OldLogPath());
}

TEST_F(TunnelLogTest, UnusableMachineFolderSendsTheLineToTheAccountsOwnLog) {
  // A file where the logs folder should be: nothing can be created below it.
  std::filesystem::create_directories(log::LogFolder().parent_path());
  std::error_code ec;
  std::filesystem::remove_all(log::LogFolder(), ec);
  // A plain file at the folder's path blocks creating the folder and any log below it.
  WriteFileBytes(log::LogFolder(), "not a folder");
  TunnelLog("kept elsewhere");
  // The blocking file is left exactly as it was.
  EXPECT_EQ(ReadFileBytes(log::LogFolder()), "not a folder");
  ASSERT_FALSE(log::UserLogFolder().empty());
  const auto own = corvane::testing::SplitLines(ReadFileBytes(log::UserLogFolder() / "tunnel.log"));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].substr(20), "kept elsewhere");
  // Once the machine folder is usable again, lines go there.
  std::filesystem::remove(log::LogFolder());
  TunnelLog("back home");
  // A single line shows that the line written to the fallback log was not copied into the machine
  // log.
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].substr(20), "back home");
}

// If the writes from different threads interleaved, some line would mix letters or the line count
// would differ from 8 × 200.
TEST_F(TunnelLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread uses its own length and letter: thread 3 writes "T3:" followed by 139 'd'
      // characters.
      const std::string body(100 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) TunnelLog("T" + std::to_string(t) + ":" + body);
    });
  for (auto& th : threads) th.join();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 23u);
    // Index 20 holds 'T' and index 21 the thread's single digit, which is enough because there are
    // fewer than ten threads.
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

// A time zone for the life of the object (TZ in the form both C runtimes read).
class ScopedTimeZone {
 public:
  // TZ is set before the reload, so the C runtime reads the new zone at once.
  explicit ScopedTimeZone(const std::string& zone) : tz_(std::in_place, "TZ", zone) { ReloadTimeZone(); }
  ~ScopedTimeZone() {
    // The variable is restored first, so the reload picks up the outer zone; without the reset,
    // the runtime would keep the test zone after the object is gone.
    tz_.reset();
    ReloadTimeZone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<corvane::testing::ScopedEnv> tz_;
};

// "%Y-%m-%d %H:%M:%S" of a UTC time moved by `offsetSeconds`, worked out without the C runtime.
std::string ShiftedStamp(std::int64_t seconds, std::int64_t offsetSeconds) {
  // Example: ShiftedStamp(1700000000, 19800) starts from t = 1700019800.
  std::int64_t t = seconds + offsetSeconds;
  std::int64_t days = t / 86400, rest = t % 86400;
  // C++ division truncates toward zero: t = -10800 gives days 0 and rest -10800, which become
  // 75600 and -1, so the time is 21:00:00 on 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // 146097 is the number of days in a 400-year Gregorian cycle; subtracting 146096 first turns
  // truncation into floor division for dates before the epoch.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March, so mp values 10 and 11 are January and February, and the next
  // line moves them into the following year.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

TEST(TunnelLogFormat, TimestampIsLocalTime) {
  struct Case {
    const char* zone;
    std::int64_t offsetSeconds;  // local time minus UTC
  };
  // In POSIX TZ strings the sign is the reverse of the offset: "IST-5:30" is UTC+5:30 and "ABC+3"
  // is UTC-3.
  const Case cases[] = {{"IST-5:30", 5 * 3600 + 1800}, {"ABC+3", -3 * 3600}, {"UTC0", 0}};
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    // With ABC+3, time 0 falls on the previous calendar day, which exercises the
    // negative-remainder path.
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1700000000}}) {
      EXPECT_EQ(log::FormatTimestamp(at), ShiftedStamp(at, c.offsetSeconds)) << c.zone << " " << at;
    }
  }
  // The helper is checked against fixed values, so the comparisons above cannot pass with both
  // sides wrong in the same way.
  EXPECT_EQ(ShiftedStamp(1700000000, 5 * 3600 + 1800), "2023-11-15 03:43:20");  // the reference itself
  EXPECT_EQ(ShiftedStamp(0, -3 * 3600), "1969-12-31 21:00:00");
}

TEST_F(TunnelLogTest, LinesAreStampedInLocalTime) {
  ScopedTimeZone zone("IST-5:30");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  TunnelLog("local time line");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string stamp = lines[0].substr(0, 19);
  bool matches = false;
  // The stamp may be taken in any second between the two clock reads, so each of those seconds is
  // accepted.
  for (auto t = before; t <= after; ++t) matches = matches || stamp == ShiftedStamp(t, 5 * 3600 + 1800);
  EXPECT_TRUE(matches) << lines[0];
  EXPECT_EQ(lines[0].substr(19), " local time line");
}

}  // namespace
}  // namespace corvane
