// What the stand-in target's hardening looks like on disk: modes, owners and ACLs of folders
// someone else prepared, taken over or refused, and an account that may not create them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "core/assets/temp_config.h"
#include "core/log/tunnel_log.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"
#include "tests/support/as_nobody_posix.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadFileBytes;
using corvane::testing::ScopedEnv;
using corvane::testing::TempFolder;
using corvane::testing::WriteFileBytes;

using testing::kNobody;

struct stat Stat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}
unsigned Mode(const fs::path& path) { return Stat(path).st_mode & 07777; }

bool HasXattr(const fs::path& path, const char* name) { return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0; }

// A POSIX ACL in the kernel's xattr form: owner rwx, user `uid` rwx, group r-x, mask rwx, other r-x.
std::vector<unsigned char> AclGivingUserWrite(uid_t uid) {
  std::vector<unsigned char> out;
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put(2, 4);  // version
  const std::uint32_t entries[][3] = {{0x01, 7, 0xffffffff}, {0x02, 7, uid}, {0x04, 5, 0xffffffff}, {0x10, 7, 0xffffffff},
                                      {0x20, 5, 0xffffffff}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return out;
}

// Every way a folder can be prepared before the service uses it, and what must come of it.
TEST(SecureFilesPosix, FoldersOthersPreparedAreTakenOverOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare folders of another user";
  TempFolder folder("secure");
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0777);
  enum Outcome { kSound, kTakenOver, kRefused };
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> prepare;  // false: this file system cannot show it
    Outcome outcome;
  } cases[] = {
      {"ours", [](const fs::path& p) { return os::EnsureSecureFolder(p, os::FolderAccess::kPrivate, nullptr); }, kSound},
      {"owned by a user",
       [](const fs::path& p) { return fs::create_directory(p) && ::chown(p.c_str(), kNobody, kNobody) == 0; }, kTakenOver},
      {"world-writable", [](const fs::path& p) { return fs::create_directory(p) && ::chmod(p.c_str(), 0777) == 0; },
       kTakenOver},
      {"inherited ACL",
       [&](const fs::path& p) {
         // The parent hands a user write access down to every new folder.
         const auto acl = AclGivingUserWrite(kNobody);
         const fs::path parent = p.parent_path();
         if (::setxattr(parent.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) return false;
         const bool made = fs::create_directory(p);
         ::removexattr(parent.c_str(), "system.posix_acl_default");
         return made && HasXattr(p, "system.posix_acl_access");
       },
       kTakenOver},
      {"junction (a link to a folder elsewhere)",
       [&](const fs::path& p) { return ::symlink(elsewhere.c_str(), p.c_str()) == 0; }, kRefused},
      {"symlink (relative, dangling)", [](const fs::path& p) { return ::symlink("../nowhere", p.c_str()) == 0; },
       kRefused},
      {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, kRefused},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path parent = folder.path() / std::to_string(++n);
    fs::create_directory(parent);
    const fs::path path = parent / "tessarine_vpn";
    if (!c.prepare(path)) {
      ADD_FAILURE() << c.name << ": could not prepare the case";
      continue;
    }
    const struct stat before = Stat(path);
    EXPECT_EQ(os::IsSecureFolder(path, nullptr), c.outcome == kSound) << c.name;
    os::OsError error;
    const bool ensured = os::EnsureSecureFolder(path, os::FolderAccess::kPrivate, &error);
    EXPECT_EQ(ensured, c.outcome != kRefused) << c.name << ": " << os::Describe(error);
    const struct stat after = Stat(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the same entry, never replaced";
    if (c.outcome == kRefused) {
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      EXPECT_NE(error.code, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(after.st_uid, 0u) << c.name;
    EXPECT_EQ(after.st_mode & 07777, 0700u) << c.name;
    EXPECT_FALSE(HasXattr(path, "system.posix_acl_access")) << c.name;
    EXPECT_FALSE(HasXattr(path, "system.posix_acl_default")) << c.name;
    EXPECT_TRUE(os::IsSecureFolder(path, nullptr)) << c.name;
  }
  // Nothing reached through the link changed.
  EXPECT_EQ(Mode(elsewhere), 0777u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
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

// The service writes its configurations below "<ProgramData>/Corvane/temp", never into the
// shared temporary folder; a "Corvane" a user made first is taken over before anything goes in.
TEST(SecureFilesPosix, ServiceConfigurationsGoToItsOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder of another user";
  TempFolder folder("secure");
  ScopedEnv programData("CORVANE_PROGRAMDATA", (folder.path() / "programdata").string());
  ScopedEnv tmpdir("TMPDIR", (folder.path() / "tmp").string());
  fs::create_directories(folder.path() / "tmp");
  const fs::path corvane = folder.path() / "programdata" / "Corvane";
  fs::create_directories(corvane);
  ::chown(corvane.c_str(), kNobody, kNobody);
  ::chmod(corvane.c_str(), 0777);
  os::SetServiceProcess(true);
  fs::path tunnel, proxy;
  const bool wroteTunnel = WriteTunnelConfigFile("{\"secret\":1}", tunnel);
  const bool wroteProxy = WriteProxyConfigFile("{\"secret\":2}", proxy);
  const fs::path root = assets::TempConfigRoot();
  os::SetServiceProcess(false);
  ASSERT_TRUE(wroteTunnel);
  ASSERT_TRUE(wroteProxy);
  EXPECT_EQ(root, corvane / "temp");
  EXPECT_EQ(tunnel.parent_path(), corvane / "temp" / "tessarine_vpn");
  EXPECT_EQ(proxy.parent_path(), corvane / "temp" / "tessarine");
  EXPECT_TRUE(assets::IsTempConfigPath(tunnel, root));
  EXPECT_EQ(Stat(corvane).st_uid, 0u);
  EXPECT_EQ(Mode(corvane), 0755u);
  for (const fs::path& p : {corvane / "temp", tunnel.parent_path(), proxy.parent_path()}) EXPECT_EQ(Mode(p), 0700u) << p;
  EXPECT_TRUE(fs::is_empty(folder.path() / "tmp"));
  RemoveTempConfig(tunnel);
  RemoveTempConfig(proxy);
  EXPECT_TRUE(fs::is_empty(tunnel.parent_path()));
}

// The app running as an ordinary account never creates "<ProgramData>/Corvane"; it logs in its
// own folder while the service's folder is missing or closed to it.
TEST(SecureFilesPosix, AnOrdinaryAccountLogsInItsOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  TempFolder folder("secure");
  ::chmod(folder.path().c_str(), 0755);
  const fs::path programData = folder.path() / "programdata";
  const fs::path local = folder.path() / "local";
  fs::create_directories(programData);
  fs::create_directories(local);
  ::chmod(programData.c_str(), 0777);  // as C:\ProgramData: anyone may create a folder in it
  ::chown(local.c_str(), kNobody, kNobody);
  ScopedEnv programDataEnv("CORVANE_PROGRAMDATA", programData.string());
  ScopedEnv localEnv("CORVANE_LOCALAPPDATA", local.string());
  const auto logAsUser = [](const char* line) { return testing::AsNobody([line] { TunnelLog(line); return 0; }); };

  ASSERT_EQ(logAsUser("first, before the service"), 0);
  EXPECT_FALSE(fs::exists(programData / "Corvane"));
  const fs::path own = local / "Corvane" / "logs" / "tunnel.log";
  EXPECT_EQ(Stat(own).st_uid, kNobody);
  EXPECT_EQ(Mode(local / "Corvane" / "logs"), 0700u);

  TunnelLog("the service");  // root: creates the machine folders
  ASSERT_EQ(logAsUser("second, service folder closed to users"), 0);
  const auto machine = corvane::testing::SplitLines(ReadFileBytes(log::CurrentLogPath()));
  ASSERT_EQ(machine.size(), 1u);
  EXPECT_EQ(machine[0].substr(20), "the service");
  const auto lines = corvane::testing::SplitLines(ReadFileBytes(own));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(20), "second, service folder closed to users");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The folder chain a service program is registered from, on real folders: the program's own
// folder must be writable by trusted accounts only, a parent must not let others remove or
// rename (a sticky world-writable one does not), and no link may be on the way.
TEST(SecureFilesPosix, ProgramFolderChainOnRealFolders) {
  TempFolder folder("chain");
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  fs::path failing;
  if (!os::IsAdminOnlyFolderChain(folder.path(), &failing, nullptr))
    GTEST_SKIP() << "the temporary folder's own parents fail the test here: " << failing;

  const struct {
    const char* name;
    unsigned parentMode;
    unsigned programMode;
    bool linkedProgram;  // the program folder is a link to a sound folder
    bool sound;
    const char* failingName;  // "program", "parent" or "" for the link
  } cases[] = {
      {"both 0755", 0755, 0755, false, true, ""},
      {"group may write the program folder", 0755, 0775, false, false, "program"},
      {"others may write the program folder", 0755, 0757, false, false, "program"},
      {"others may write the parent", 0777, 0755, false, false, "parent"},
      {"sticky world-writable parent", 01777, 0755, false, true, ""},
      {"program folder is a link", 0755, 0755, true, false, "program"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path parent = folder.path() / ("parent" + std::to_string(n++));
    const fs::path real = parent / "real";
    const fs::path program = parent / "program";
    fs::create_directories(real);
    ASSERT_EQ(::chmod(real.c_str(), c.programMode), 0);
    if (c.linkedProgram)
      fs::create_directory_symlink(real, program);
    else
      fs::rename(real, program);
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    failing.clear();
    os::OsError error;
    EXPECT_EQ(os::IsAdminOnlyFolderChain(program, &failing, &error), c.sound) << c.name;
    if (!c.sound) {
      EXPECT_EQ(failing, std::string(c.failingName) == "parent" ? parent : program) << c.name;
      EXPECT_NE(error.code, 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane
