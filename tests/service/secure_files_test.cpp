// The service's temporary and log files: folders of its own, new files only, no links.
#include "core/os/secure_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
  // The error_code forms of the std::filesystem calls report failure instead of throwing, so a
  // system that cannot make links turns into a skipped test rather than a crash.
  std::error_code ec;
  // A link to a folder needs the directory form on Windows; on POSIX both calls make the same kind
  // of link.
  if (directory)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  return !ec;
}

// The rule itself, on facts as either platform reads them: only a real folder owned by a
// trusted account with a protected list and no other writer is sound; a link is never used.
TEST(SecureFiles, FolderJudgement) {
  // Owners and allow entries are checked against this list; a real folder whose owner or any
  // writer is missing from it is judged kTakeOver in the table below.
  const std::vector<std::string> trusted{"S-1-5-18", "S-1-5-32-544", "uid:0"};
  using V = os::FolderVerdict;
  // Links and non-folders come out as kRefuse even when their owner is trusted ("junction",
  // "symlink"), so the kind of entry is judged before the owner or the entries.
  const struct {
    const char* name;
    os::FolderFacts facts;
    V verdict;
  } cases[] = {
      {"ours", {true, false, "S-1-5-18", true, {{"S-1-5-18", true}, {"S-1-5-32-544", true}, {"S-1-5-32-545", false}}},
       V::kSound},
      {"owned by a user", {true, false, "S-1-5-21-1-2-3-1001", true, {{"S-1-5-18", true}}}, V::kTakeOver},
      {"Everyone:F", {true, false, "S-1-5-32-544", true, {{"S-1-5-18", true}, {"S-1-1-0", true}}}, V::kTakeOver},
      {"inherited list", {true, false, "S-1-5-18", false, {{"S-1-5-18", true}}}, V::kTakeOver},
      {"world-writable", {true, false, "uid:0", true, {{"other", true}}}, V::kTakeOver},
      {"group-writable", {true, false, "uid:0", true, {{"gid:0", true}}}, V::kTakeOver},
      {"extended ACL", {true, false, "uid:0", true, {{"acl", true}}}, V::kTakeOver},
      {"junction", {true, true, "S-1-5-18", true, {{"S-1-5-18", true}}}, V::kRefuse},
      {"symlink", {false, true, "uid:0", true, {}}, V::kRefuse},
      {"a file", {false, false, "uid:0", true, {}}, V::kRefuse},
  };
  // Every row runs even after a failure, and the streamed name shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(os::JudgeFolder(c.facts, trusted), c.verdict) << c.name;
}

// The folder a service program is registered from, and its parents, as either platform reads
// them: in the program's folder nobody untrusted may write at all; in a parent only the rights
// that remove, rename or re-secure count (users may add folders to C:\); an inherited list is
// fine; a link or a file on the way is never accepted.
TEST(SecureFiles, ProgramFolderJudgement) {
  // This list includes the owner of the "installing administrator" row, which is why that row
  // passes both checks while it lists no entries at all.
  const std::vector<std::string> trusted{"S-1-5-18", "S-1-5-32-544", "S-1-5-21-9-9-9-500", "uid:0"};
  // These two accounts are not in trusted; naming them only keeps the rows readable.
  const char* users = "S-1-5-32-545";
  const char* authenticated = "S-1-5-11";
  const struct {
    const char* name;
    os::FolderFacts facts;
    // Each row is judged twice: once as the program's own folder and once as a parent on the way
    // to it.
    bool programFolderSound;
    bool parentSound;
  } cases[] = {
      {"Program Files (inherited, users read)",
       {true, false, "S-1-5-32-544", false, {{"S-1-5-18", true, true}, {users, false, false}}}, true, true},
      {"owned by the installing administrator", {true, false, "S-1-5-21-9-9-9-500", false, {}}, true, true},
      {"C:\\ (users may add folders)",
       {true, false, "S-1-5-18", true, {{"S-1-5-18", true, true}, {authenticated, true, false}}}, false, true},
      {"users may delete inside", {true, false, "S-1-5-18", false, {{users, true, true}}}, false, false},
      {"Everyone may change the list", {true, false, "S-1-5-18", false, {{"S-1-1-0", true, true}}}, false, false},
      {"owned by a user", {true, false, "S-1-5-21-1-2-3-1001", false, {}}, false, false},
      {"/tmp (sticky, world-writable)", {true, false, "uid:0", true, {{"other", true, false}}}, false, true},
      {"group-writable", {true, false, "uid:0", true, {{"gid:100", true, true}}}, false, false},
      {"junction", {true, true, "S-1-5-18", true, {}}, false, false},
      {"a file", {false, false, "uid:0", true, {}}, false, false},
  };
  for (const auto& c : cases) {
    // Compare the "C:\" row, whose untrusted entry is {authenticated, true, false}, with "users
    // may delete inside", whose entry is {users, true, true}. Both fail as the program folder, but
    // only the first passes as a parent, so the parent rule looks at the entry's last flag.
    EXPECT_EQ(os::JudgeProgramFolder(c.facts, trusted, true), c.programFolderSound) << c.name;
    EXPECT_EQ(os::JudgeProgramFolder(c.facts, trusted, false), c.parentSound) << c.name;
  }
}

TEST(SecureFiles, NewFileRefusesAnExistingName) {
  TempFolder folder("secure");
  const fs::path file = folder.path() / "f.json";
  os::OsError error;
  // The ASSERT stops here, because the checks below need the first file to exist.
  ASSERT_TRUE(os::WriteNewFile(file, "first", &error)) << Describe(error);
  EXPECT_FALSE(os::WriteNewFile(file, "second", &error));
  EXPECT_NE(error.code, 0u);
  // The refusal must leave the first content whole; a truncating open would fail this check even
  // though the call returned false.
  EXPECT_EQ(ReadFileBytes(file), "first");
}

TEST(SecureFiles, NewFileIsNeverWrittenThroughALink) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path link = folder.path() / "vpn_config_1.json";
  if (!MakeLink(victim, link, false)) GTEST_SKIP() << "this system cannot create a symbolic link here";
  // The link carries a configuration-style name; the call must refuse the existing entry rather
  // than follow it to the victim.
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
  // An empty target shows that nothing was created behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SecureFiles, RemovalTakesTheLinkNotItsTarget) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path link = folder.path() / "vpn_config_1.json";
  if (!MakeLink(victim, link, false)) GTEST_SKIP() << "this system cannot create a symbolic link here";
  // The link has the name of a temporary configuration, so the removal is asked to take exactly
  // that name.
  RemoveTempConfig(link);
  std::error_code ec;
  // symlink_status looks at the link itself. Plain fs::exists(link) would follow the link to the
  // victim, which is still there, and so would report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link, ec)));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
}

TEST(SecureFiles, RemovalLeavesAFolderAlone) {
  TempFolder folder("secure");
  const fs::path named = folder.path() / "vpn_config_1.json";
  fs::create_directory(named);
  // Removing a folder under a file's name is refused, and the folder stays.
  EXPECT_FALSE(os::RemoveFileNoFollow(named, nullptr));
  EXPECT_TRUE(fs::is_directory(named));
  RemoveTempConfig(folder.path() / "vpn_config_2.json");  // nothing there: nothing happens
  // A name that is already gone counts as success, so a second removal is harmless.
  EXPECT_TRUE(os::RemoveFileNoFollow(folder.path() / "vpn_config_2.json", nullptr));
}

TEST(SecureFiles, RemovalNeverGoesThroughALinkedFolder) {
  TempFolder folder("secure");
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directory(elsewhere);
  WriteFileBytes(elsewhere / "vpn_config_1.json", "someone else's");
  if (!MakeLink(elsewhere, folder.path() / "tessarine_vpn", true)) GTEST_SKIP() << "this system cannot create a symbolic link";
  // The linked folder sits in the middle of the path; removal must stop there instead of reaching
  // the file it leads to.
  RemoveTempConfig(folder.path() / "tessarine_vpn" / "vpn_config_1.json");
  EXPECT_EQ(ReadFileBytes(elsewhere / "vpn_config_1.json"), "someone else's");
}

TEST(SecureFiles, FolderThatIsAFileIsRefused) {
  TempFolder folder("secure");
  WriteFileBytes(folder.path() / "logs", "not a folder");
  // The kReadableByUsers access is refused as well when a file holds the folder's name.
  EXPECT_FALSE(os::EnsureSecureFolder(folder.path() / "logs", os::FolderAccess::kReadableByUsers, nullptr));
}

// The log's append, on files of this test (the product's log path is fixed on Windows).
TEST(SecureFiles, LogIsNotAppendedThroughALink) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path logFile = folder.path() / "tunnel.log";
  if (!MakeLink(victim, logFile, false)) GTEST_SKIP() << "this system cannot create a symbolic link";
  // The log's append must fail on a link, so no log line lands in the victim.
  EXPECT_FALSE(log::detail::AppendShared(logFile, "must not land in the victim\n"));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
}

TEST(SecureFiles, LogIsNotAppendedToAFileWithAnotherName) {
  TempFolder folder("secure");
  const fs::path victim = folder.path() / "victim.txt";
  WriteFileBytes(victim, "precious");
  const fs::path logFile = folder.path() / "tunnel.log";
  std::error_code ec;
  // A hard link makes the victim reachable under the log's name, with no link entry to detect by
  // type.
  fs::create_hard_link(victim, logFile, ec);
  if (ec) GTEST_SKIP() << "this system cannot create a hard link here: " << ec.message();
  // The refusal is expected even though tunnel.log is a regular file, because the same file also
  // has another name.
  EXPECT_FALSE(log::detail::AppendShared(logFile, "must not land in the victim\n"));
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  // This removes only the name tunnel.log; the victim keeps its data under its own name.
  fs::remove(logFile);
  // A fresh file under the same path is accepted, which shows that the refusal above came from the
  // second name and not from the path.
  EXPECT_TRUE(log::detail::AppendShared(logFile, "a plain new file is fine\n"));
}

}  // namespace
}  // namespace corvane
