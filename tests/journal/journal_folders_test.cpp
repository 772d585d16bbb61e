// Where each process keeps its journal: the service in the machine's folder, a host program in
// its account's own, where the account's next host finds it.
#include <gtest/gtest.h>

#include <string>

#include "core/controller/session_recovery.h"
#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"
#include "tests/support/test_support.h"

namespace corvane::journal {
namespace {

namespace fs = std::filesystem;

TEST(JournalFolders, AHostsJournalIsInItsAccountsFolderAndItsNextHostReadsIt) {
  testing::TempFolder folder("jfolders");
  // Stand-in only; under Wine these are the prefix's own folders.
  testing::ScopedEnv programData("CORVANE_PROGRAMDATA", (folder.path() / "programdata").string());
  testing::ScopedEnv localAppData("CORVANE_LOCALAPPDATA", (folder.path() / "local").string());
  fs::create_directories(folder.path() / "programdata");
  fs::create_directories(folder.path() / "local");
  const auto local = os::LocalAppDataDir();
  ASSERT_TRUE(local);

  EXPECT_EQ(JournalPath("service"), os::ProgramDataDir() / "Corvane" / "sessions" / "session-service.journal");
  // A name of this run's own: under Wine the account's folder is the prefix's, shared by tests.
  const std::string name = "app-test" + std::to_string(CurrentProcessId());
  const fs::path path = JournalPath(name);
  EXPECT_EQ(path, *local / "Corvane" / "sessions" / ("session-" + name + ".journal"));
  const bool hadMachineFolder = fs::exists(os::ProgramDataDir() / "Corvane");
  {
    SessionJournal journal(path);
    journal.Add(ProxyEntry(kProxyOwner, ProxyRecord{"another-account", 1, "", "", "127.0.0.1:1080"}));
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::exists(os::ProgramDataDir() / "Corvane"), hadMachineFolder);
  os::OsError error;
  EXPECT_TRUE(os::IsSecureFolder(path.parent_path(), &error)) << os::Describe(error);

  // The next host of the account: its folder check accepts the folder, and the journal is read.
  const RecoveryReport report = RecoverLeftoverSession(path, SystemRecoveryEnv());
  EXPECT_TRUE(report.found);
  EXPECT_FALSE(report.setAside);
  EXPECT_EQ(report.leftAlone, 1);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvane::journal
