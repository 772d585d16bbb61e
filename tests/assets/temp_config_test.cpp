#include "core/assets/temp_config.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/os/folders.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempFolder;

// Points the user's temporary folder at a fresh folder (TMPDIR / TMP+TEMP).
class TempConfigTest : public ::testing::Test {
 protected:
  TempFolder tmp_{"tmpcfg"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv tmpvar_{"TMP", tmp_.path().string()};
  ScopedEnv tempvar_{"TEMP", tmp_.path().string()};
};

bool IsMillisecondName(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 5) return false;
  if (name.substr(name.size() - 5) != ".json") return false;
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
  return digits.size() == 13 && digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0';
}

// The service never uses its account's temporary folder (for SYSTEM: C:\Windows\Temp, which
// every user may prepare); it writes below its own "<ProgramData>\Corvane\temp".
TEST_F(TempConfigTest, TheServiceWritesBelowItsOwnFolder) {
  TempFolder programData("tmpcfg-pd");
  ScopedEnv programDataEnv("CORVANE_PROGRAMDATA", programData.path().string());  // stand-in only
  os::SetServiceProcess(true);
  fs::path tunnel, proxy;
  const bool wrote = WriteTunnelConfigFile("{}", tunnel) && WriteProxyConfigFile("{}", proxy);
  const fs::path root = assets::TempConfigRoot();
  os::SetServiceProcess(false);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(root, os::ProgramDataDir() / "Corvane" / "temp");
  EXPECT_EQ(tunnel.parent_path(), root / "tessarine_vpn");
  EXPECT_EQ(proxy.parent_path(), root / "tessarine");
  EXPECT_TRUE(assets::IsTempConfigPath(tunnel, root));
  EXPECT_TRUE(assets::IsTempConfigPath(proxy, root));
  EXPECT_FALSE(fs::exists(tmp_.path() / "tessarine_vpn")) << "nothing in the account's temporary folder";
  EXPECT_FALSE(fs::exists(tmp_.path() / "tessarine"));
  RemoveTempConfig(tunnel);
  RemoveTempConfig(proxy);
  EXPECT_FALSE(fs::exists(tunnel));
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_EQ(assets::TempConfigRoot(), os::TempDir());
}

TEST(ConfigFileName, PrefixMillisecondsJson) {
  EXPECT_EQ(assets::ConfigFileName("vpn_config_", 1700000000123), "vpn_config_1700000000123.json");
  EXPECT_EQ(assets::ConfigFileName("xray_config_", 0), "xray_config_0.json");
}

TEST_F(TempConfigTest, WritesUntranslatedBytesInItsSubFolder) {
  struct Case {
    bool (*write)(const std::string&, fs::path&);
    const char* folder;
    const char* prefix;
  };
  const Case cases[] = {{WriteTunnelConfigFile, "tessarine_vpn", "vpn_config_"},
                        {WriteProxyConfigFile, "tessarine", "xray_config_"}};
  const std::string text = "{\r\n  \"a\": \"\xC3\xA9\"\n}\n";
  for (const auto& c : cases) {
    fs::path path;
    ASSERT_TRUE(c.write(text, path)) << c.folder;
    EXPECT_TRUE(fs::equivalent(path.parent_path(), tmp_.path() / c.folder));
    EXPECT_TRUE(IsMillisecondName(path.filename().string(), c.prefix)) << path;
    EXPECT_EQ(ReadFileBytes(path), text);
    // Recovery after a crash removes only files the writers make.
    EXPECT_TRUE(assets::IsTempConfigPath(path, os::TempDir())) << path;
    RemoveTempConfig(path);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(TempConfigPath, OnlyTheWritersNamesInTheirFolders) {
  const fs::path temp = fs::path("base") / "Temp";
  const struct {
    fs::path file;
    bool ours;
  } cases[] = {
      {temp / "tessarine_vpn" / "vpn_config_1700000000000.json", true},
      {temp / "tessarine" / "xray_config_1.json", true},
      {temp / "tessarine" / "vpn_config_1.json", false},          // the other folder's name
      {temp / "tessarine_vpn" / "vpn_config_.json", false},       // no number
      {temp / "tessarine_vpn" / "vpn_config_12a.json", false},
      {temp / "tessarine_vpn" / "vpn_config_1.json.bak", false},
      {temp / "other" / "tessarine" / "xray_config_1.json", false},  // one folder too deep
      {temp / "tessarine" / ".." / "xray_config_1.json", false},
      {fs::path("base") / "tessarine" / "xray_config_1.json", false},  // beside the temporary folder
  };
  for (const auto& c : cases) EXPECT_EQ(assets::IsTempConfigPath(c.file, temp), c.ours) << c.file;
  EXPECT_FALSE(assets::IsTempConfigPath(temp / "tessarine" / "xray_config_1.json", fs::path()));
}

TEST_F(TempConfigTest, EmptyTextGivesEmptyFile) {
  fs::path path;
  ASSERT_TRUE(WriteTunnelConfigFile("", path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(TempConfigTest, WritesWithinOneMillisecondShareTheName) {
  // The names of the coming milliseconds are taken by an earlier write's file; the next write
  // lands on one of them and replaces it, as a second write within one millisecond does.
  // (Waiting for two real writes to share a millisecond fails where a write takes longer.)
  const auto nowMs = [] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  };
  fs::path path;
  ASSERT_TRUE(WriteProxyConfigFile("", path));
  const fs::path folder = path.parent_path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const long long from = nowMs(), to = from + 400;
    for (long long ms = from; ms <= to; ++ms)
      testing::WriteFileBytes(folder / assets::ConfigFileName("xray_config_", ms), "first");
    ASSERT_TRUE(WriteProxyConfigFile("second", path));
    const std::string name = path.filename().string();
    if (name >= assets::ConfigFileName("xray_config_", from) && name <= assets::ConfigFileName("xray_config_", to)) {
      EXPECT_EQ(ReadFileBytes(path), "second");
      return;
    }
  }
  GTEST_SKIP() << "the clock outran the names made ahead of it five times";
}

TEST_F(TempConfigTest, PathIsSetEvenWhenTheFileCannotBeOpened) {
  // Occupy the coming millisecond names with folders: opening them as files fails.
  auto nowMs = [] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  };
  // Bounded in count and time: on a machine that makes a folder slower than one a
  // millisecond the names could never get ahead of the clock.
  long long next = nowMs();
  const long long giveUpAt = next + 2000;
  for (int made = 0; made < 20000 && next < nowMs() + 200 && nowMs() < giveUpAt; ++made) {
    fs::create_directories(tmp_.path() / "tessarine_vpn" / assets::ConfigFileName("vpn_config_", next));
    ++next;
  }
  if (next < nowMs() + 20) GTEST_SKIP() << "folders are made too slowly to occupy the coming names";
  fs::path path;
  EXPECT_FALSE(WriteTunnelConfigFile("x", path));
  EXPECT_TRUE(IsMillisecondName(path.filename().string(), "vpn_config_"));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(TempConfigTest, FolderThatIsAFileFailsWithoutPath) {
  testing::WriteFileBytes(tmp_.path() / "tessarine", "not a folder");
  fs::path path("unchanged");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteProxyConfigFile("x", path));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, fs::path("unchanged"));
  EXPECT_EQ(err.rfind("Error writing config file: ", 0), 0u) << err;
}

// When the system cannot name the user's temporary folder the write fails: it never lands in
// a folder shared with other accounts.
TEST(TempConfigFolder, WriteFailsWhenTheTemporaryFolderCannotBeNamed) {
  // Longer than any temporary-folder path the system hands out.
  const std::string unnamed = (fs::temp_directory_path().root_path() / std::string(300, 'x')).string();
  fs::path tunnel("unchanged"), proxy("unchanged");
  ::testing::internal::CaptureStderr();  // its own file is made before the folder goes
  bool tunnelWritten = true, proxyWritten = true;
  {
    ScopedEnv tmpdir("TMPDIR", unnamed), tmp("TMP", unnamed), temp("TEMP", unnamed);
    tunnelWritten = WriteTunnelConfigFile("{\"secret\": 1}", tunnel);
    proxyWritten = WriteProxyConfigFile("{\"secret\": 1}", proxy);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(tunnelWritten) << tunnel;
  EXPECT_FALSE(proxyWritten) << proxy;
  EXPECT_EQ(tunnel, fs::path("unchanged"));
  EXPECT_EQ(proxy, fs::path("unchanged"));
  EXPECT_EQ(err.rfind("Error writing config file: ", 0), 0u) << err;
}

TEST_F(TempConfigTest, RemoveIgnoresMissingAndEmpty) {
  RemoveTempConfig(fs::path());
  RemoveTempConfig(tmp_.path() / "missing.json");
  const fs::path kept = tmp_.path() / "kept";
  fs::create_directories(kept / "inner");
  RemoveTempConfig(kept);  // a non-empty folder cannot be removed: ignored
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace corvane
