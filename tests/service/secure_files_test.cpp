// The service's temporary and log files: folders of its own, new files only, no links.
#include "core/os/secure_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/assets/temp_config.h"
#include "core/log/log_file.h"
#include "core/log/tunnel_log.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadFileBytes;
using corvane::testing::ScopedEnv;
using corvane::testing::TempFolder;
using corvane::testing::WriteFileBytes;

// Links need rights or support the Windows build may lack under Wine; such cases skip.
bool MakeLink(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  if (directory)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  return !ec;
}

TEST(SecureFiles, NewFileRefusesAnExistingName) {
  TempFolder folder("secure");
  const fs::path file = folder.path() / "f.json";
  os::OsError error;
  ASSERT_TRUE(os::WriteNewFile(file, "first", &error)) << Describe(error);
  EXPECT_FALSE(os::WriteNewFile(file, "second", &error));
  EXPECT_NE(error.code, 0u);
  EXPECT_EQ(ReadFileBytes(file), "first");
}

TEST(SecureFiles, NewFileIsNeverWrittenThroughALink) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path link = folder.path() / "vpn_config_1.json";
  if (!MakeLink(victim, link, false)) GTEST_SKIP() << "this system cannot create a symbolic link here";
  EXPECT_FALSE(os::WriteNewFile(link, "credentials", nullptr));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
}

TEST(SecureFiles, FolderThatIsALinkIsRefused) {
  TempFolder folder("secure");
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path tmp = folder.path() / "tmp";
  fs::create_directory(tmp);
  if (!MakeLink(elsewhere, tmp / "tessarine_vpn", true)) GTEST_SKIP() << "this system cannot create a symbolic link";
  EXPECT_FALSE(os::EnsureSecureFolder(tmp / "tessarine_vpn", os::FolderAccess::kPrivate, nullptr));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SecureFiles, FolderThatIsAFileIsRefused) {
  TempFolder folder("secure");
  WriteFileBytes(folder.path() / "logs", "not a folder");
  EXPECT_FALSE(os::EnsureSecureFolder(folder.path() / "logs", os::FolderAccess::kReadableByUsers, nullptr));
}

// The log's append, on files of this test (the product's log path is fixed on Windows).
TEST(SecureFiles, LogIsNotAppendedThroughALink) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path logFile = folder.path() / "tunnel.log";
  if (!MakeLink(victim, logFile, false)) GTEST_SKIP() << "this system cannot create a symbolic link";
  EXPECT_FALSE(log::detail::AppendShared(logFile, "must not land in the victim\n"));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
}

TEST(SecureFiles, LogIsNotAppendedToAFileWithAnotherName) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path logFile = folder.path() / "tunnel.log";
  std::error_code ec;
  fs::create_hard_link(victim, logFile, ec);
  if (ec) GTEST_SKIP() << "this system cannot create a hard link here: " << ec.message();
  EXPECT_FALSE(log::detail::AppendShared(logFile, "must not land in the victim\n"));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  fs::remove(logFile);
  EXPECT_TRUE(log::detail::AppendShared(logFile, "a plain new file is fine\n"));
}

}  // namespace
}  // namespace corvane
