// A host program of an ordinary account never creates the machine's "<ProgramData>/Corvane":
// its journal goes to the account's own folder, and the account's next host undoes it there.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/controller/session_recovery.h"
#include "core/journal/session_journal.h"
#include "tests/support/as_nobody_posix.h"
#include "tests/support/test_support.h"

namespace corvane::journal {
namespace {

namespace fs = std::filesystem;

using testing::AsNobody;
using testing::kNobody;

struct stat Stat(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

Entry Proxy(const std::string& ours) { return ProxyEntry(kProxyOwner, ProxyRecord{"another-account", 1, "", "", ours}); }

// What the host of an ordinary account records, through the process's own journal.
int HostRecords(const std::string& ours) {
  ProcessJournal().Add(Proxy(ours));
  return ProcessJournal().Path().empty() ? 1 : 0;
}

TEST(JournalFoldersPosix, AnOrdinaryAccountJournalsInItsOwnFolderOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  testing::TempFolder folder("jfolders");
  ::chmod(folder.path().c_str(), 0755);
  const fs::path programData = folder.path() / "programdata";
  const fs::path local = folder.path() / "local";
  fs::create_directories(programData);
  fs::create_directories(local);
  ::chmod(programData.c_str(), 0777);  // as C:\ProgramData: anyone may create a folder in it
  ::chown(local.c_str(), kNobody, kNobody);
  testing::ScopedEnv programDataEnv("CORVANE_PROGRAMDATA", programData.string());
  testing::ScopedEnv localEnv("CORVANE_LOCALAPPDATA", local.string());
  const fs::path own = local / "Corvane" / "sessions" / "session-app-uid65534.journal";

  // Before the service ever ran: nothing of the machine's is made, the journal is the account's.
  ASSERT_EQ(AsNobody([] { return HostRecords("127.0.0.1:1080"); }), 0);
  EXPECT_FALSE(fs::exists(programData / "Corvane"));
  ASSERT_TRUE(fs::exists(own));
  EXPECT_EQ(Stat(own).st_uid, kNobody);
  EXPECT_EQ(Stat(own.parent_path()).st_uid, kNobody);
  EXPECT_EQ(Stat(own.parent_path()).st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(local / "Corvane").st_mode & 07777, 0700u);

  // The service's journal makes the machine's folders; a host still keeps out of them.
  SessionJournal service(JournalPath(kServiceJournal));
  service.Add(Proxy("127.0.0.1:1081"));
  ASSERT_TRUE(fs::exists(programData / "Corvane" / "sessions" / "session-service.journal"));
  ASSERT_EQ(AsNobody([] { return HostRecords("127.0.0.1:1082"); }), 0);
  std::size_t machineFiles = 0;
  for (const auto& entry : fs::directory_iterator(programData / "Corvane" / "sessions")) {
    ++machineFiles;
    EXPECT_EQ(entry.path().filename(), "session-service.journal");
  }
  EXPECT_EQ(machineFiles, 1u);
  std::string why;
  const auto written = DecodeJournal(testing::ReadFileBytes(own), why);
  ASSERT_TRUE(written) << why;
  ASSERT_EQ(written->entries.size(), 1u);
  EXPECT_EQ(written->entries[0].proxy.ours, "127.0.0.1:1082");

  // The account's next host finds it there and undoes it: its folder check accepts the folder.
  const int recovered = AsNobody([] {
    const RecoveryReport report = RecoverLeftoverSession(ProcessJournal().Path(), SystemRecoveryEnv());
    return report.found && !report.setAside ? 0 : 1;
  });
  EXPECT_EQ(recovered, 0);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(own.string() + ".bad"));
  service.Forget(kProxyOwner);
}

}  // namespace
}  // namespace corvane::journal
