// What the stand-in target's hardening looks like on disk: modes, and folders of others refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/assets/temp_config.h"
#include "core/log/tunnel_log.h"
#include "core/os/secure_files.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempFolder;

unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SecureFilesPosix, TemporaryConfigurationIsPrivate) {
  TempFolder folder("secure");
  ScopedEnv tmpdir("TMPDIR", folder.path().string());
  ::umask(022);
  fs::path written;
  ASSERT_TRUE(WriteProxyConfigFile("{}", written));
  EXPECT_EQ(Mode(folder.path() / "tessarine"), 0700u);
  EXPECT_EQ(Mode(written), 0600u);
  // A folder someone left wide open is closed again.
  ::chmod((folder.path() / "tessarine").c_str(), 0777);
  ASSERT_TRUE(WriteProxyConfigFile("{}", written));
  EXPECT_EQ(Mode(folder.path() / "tessarine"), 0700u);
}

TEST(SecureFilesPosix, LogFoldersAreReadableButNotWritableByOthers) {
  TempFolder folder("secure");
  ScopedEnv programData("CORVANE_PROGRAMDATA", folder.path().string());
  ::umask(0);
  TunnelLog("line");
  EXPECT_EQ(Mode(folder.path() / "Corvane"), 0755u);
  EXPECT_EQ(Mode(log::LogFolder()), 0755u);
  EXPECT_EQ(Mode(log::CurrentLogPath()) & 022u, 0u);
  ::umask(022);
}

TEST(SecureFilesPosix, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempFolder folder("secure");
  const fs::path planted = folder.path() / "tessarine_vpn";
  fs::create_directory(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  os::OsError error;
  EXPECT_FALSE(os::EnsureSecureFolder(planted, os::FolderAccess::kPrivate, &error));
  ScopedEnv tmpdir("TMPDIR", folder.path().string());
  fs::path written;
  EXPECT_FALSE(WriteTunnelConfigFile("{\"secret\":1}", written));
  EXPECT_TRUE(fs::is_empty(planted));
}

TEST(SecureFilesPosix, TemporaryFolderThatIsALinkGetsNothing) {
  TempFolder folder("secure");
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, folder.path() / "tessarine_vpn");
  ScopedEnv tmpdir("TMPDIR", folder.path().string());
  fs::path written;
  EXPECT_FALSE(WriteTunnelConfigFile("{\"secret\":1}", written));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace corvane
