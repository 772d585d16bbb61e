// Undoing a journal left behind: the teardown's commands for what it names, real processes
// ended only when they still run the named program, and any journal that fails a check set
// aside untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <chrono>
#include <thread>

#include "core/assets/path_text.h"
#include "core/controller/session_recovery.h"
#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"
#include "core/process/child_process.h"
#include "tests/journal/plant.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane::journal {
namespace {

namespace fs = std::filesystem;

// Each test gets a RecoveryEnv whose commands, system proxy and log are kept in memory. Processes,
// files and permissions stay real.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both named folders are made under temp_ because the file entries these tests expect recovery
    // to remove lie in one of them.
    fs::create_directories(temp_ / "tessarine_vpn");
    fs::create_directories(temp_ / "tessarine");
    // The environment starts from the system's own and replaces only the parts below. Every other
    // part, such as the process checks, stays real.
    env_ = SystemRecoveryEnv();
    // Reports success for every command without running it, so commands_ holds exactly what
    // recovery asked for, in order.
    env_.runCommand = [this](const std::string& command, std::uint32_t, bool) {
      commands_.push_back(command);
      return true;
    };
    // store_ plays the system proxy: reading returns it and restoring overwrites it, so a test
    // sees a restore only through store_.
    env_.readProxy = [this](SystemProxySettings& s) {
      s = store_;
      return true;
    };
    env_.restoreProxy = [this](const SystemProxySettings& s) {
      store_ = s;
      return true;
    };
    env_.installedImages = [this] { return std::vector<fs::path>{standins_.xray(), standins_.tun2socks()}; };
    // A proxy record is checked against this account name; the proxy test below uses "someone" for
    // a record of another account.
    env_.account = "me";
    env_.tempDir = temp_;
    env_.log = [this](const std::string& line) { log_.push_back(line); };
  }

  // A child that runs until it is killed: the xray stand-in on an empty configuration.
  std::unique_ptr<ChildProcess> StartXray() { return StartXray(standins_.xray()); }
  // Starts `program` on an idle configuration, then polls up to 500 × 10 ms, about 5 s, for the
  // pid to show xray.exe. The child is returned even if it never does, and the test's own checks
  // then fail.
  std::unique_ptr<ChildProcess> StartXray(const fs::path& program) {
    const fs::path config = standins_.WriteConfig("idle.json", "{\"outbounds\": []}");
    LaunchSpec launch;
    launch.commandLine = "\"" + Utf8Path(program) + "\" -config \"" + Utf8Path(config) + "\"";
    auto child = std::make_unique<ChildProcess>();
    unsigned long error = 0;
    EXPECT_TRUE(LaunchChild(launch, *child, error)) << error;
    // Its image is known once the program has replaced the starter.
    for (int i = 0; i < 500 && !ProcessRunsImage(child->Pid(), "xray.exe"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child;
  }

  // Writes the encoded journal straight to path_ without going through SessionJournal, so a test
  // can place any content.
  void Write(const Journal& j) { testing::WriteFileBytes(path_, EncodeJournal(j)); }

  // The fixed pid stands for an owner that no longer runs, so recovery treats the journal as left
  // over and acts on it. The journal-of-a-running-process test below replaces the pid and image to
  // show the opposite.
  Journal Dead() {
    Journal j;
    j.ownerPid = 0x7ffffff0;  // no such process
    j.ownerImage = "corvane_tunnel_service.exe";
    return j;
  }

  // Being set aside means the journal left its path and its bytes now sit at "<journal>.bad".
  bool WasSetAside() const { return !fs::exists(path_) && fs::exists(path_.string() + ".bad"); }

  testing::StandinWorld standins_;
  testing::TempFolder folder_{"journal"};
  fs::path temp_ = folder_.path() / "temp";
  fs::path path_ = folder_.path() / "session-service.journal";
  RecoveryEnv env_;
  std::vector<std::string> commands_;
  std::vector<std::string> log_;
  // Flags 3 with the socks server a proxy record names as ours, so recovery finds the proxy still
  // ours unless a test changes store_.
  SystemProxySettings store_{3, "socks=localhost:10808", kProxyBypassList};
};

TEST_F(Recovery, UndoesEachRecordWithTheTeardownsCommandsOnce) {
  auto xray = StartXray();
  auto tun2socks = StartXray();  // stands for tun2socks: the journal names it as xray too
  const fs::path config = temp_ / "tessarine_vpn" / "vpn_config_1700000000000.json";
  testing::WriteFileBytes(config, "{}");
  Journal j = Dead();
  j.entries.push_back(FileEntry(kTunnelOwner, Utf8Path(config)));
  j.entries.push_back(ChildEntry(kTunnelOwner, xray->Pid(), Utf8Path(standins_.xray())));
  j.entries.push_back(ChildEntry(kTunnelOwner, tun2socks->Pid(), Utf8Path(standins_.xray())));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"8.8.8.8", "255.255.255.255", "192.0.2.1", ""}));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"0.0.0.0", "0.0.0.0", "10.0.85.1", "Corvane"}));
  j.entries.push_back(RouteEntry(kTunnelOwner, {"0.0.0.0", "0.0.0.0", "10.0.85.1", "Corvane"}));  // the retry
  j.entries.push_back(DnsEntry(kTunnelOwner, "Corvane"));
  j.entries.push_back(Address6Entry(kTunnelOwner, "fd00:85::2", "Corvane"));
  j.entries.push_back(Route6Entry(kTunnelOwner, "::/1", "Corvane"));
  j.entries.push_back(Route6Entry(kTunnelOwner, "8000::/1", "Corvane"));
  // The record holds the account, the flags, server and bypass in place before, and the server
  // that was set; restoring writes the earlier three back.
  j.entries.push_back(ProxyEntry(kProxyOwner, {"me", 1, "http=old.test:3128", "<local>", "socks=localhost:10808"}));
  Write(j);

  const RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_TRUE(report.found);
  EXPECT_FALSE(report.setAside);
  // The commands do not follow the journal's order. The default route's two records give one
  // delete, then come the IPv6 routes and address, the bypass routes and last DNS. Children, the
  // file and the proxy add no commands.
  EXPECT_EQ(commands_, (std::vector<std::string>{
                           "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"",
                           "netsh interface ipv6 delete route ::/1 \"Corvane\"",
                           "netsh interface ipv6 delete route 8000::/1 \"Corvane\"",
                           "netsh interface ipv6 delete address \"Corvane\" fd00:85::2",
                           "route DELETE 198.51.100.10",
                           "route DELETE 8.8.8.8",
                           "netsh interface ipv4 delete dns name=\"Corvane\" all",
                       }));
  EXPECT_FALSE(ProcessRunsImage(xray->Pid(), "xray.exe"));
  EXPECT_FALSE(ProcessRunsImage(tun2socks->Pid(), "xray.exe"));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(store_.flags, 1u);
  EXPECT_EQ(store_.server, "http=old.test:3128");
  EXPECT_EQ(store_.bypass, "<local>");
  EXPECT_FALSE(fs::exists(path_));
  // Two children, seven commands, the proxy and the file; one line each, one before, one after.
  EXPECT_EQ(report.undone, 11);
  EXPECT_EQ(log_.size(), 13u);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Recovered: removed route 8000::/1 via Corvane"), log_.end());
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Recovered: removed address fd00:85::2 of Corvane"), log_.end());
  EXPECT_EQ(log_.back(), "Recovered leftover session: 11 undone, 0 left alone");

  // A second recovery finds nothing to do.
  commands_.clear();
  log_.clear();
  const RecoveryReport again = RecoverLeftoverSession(path_, env_);
  EXPECT_FALSE(again.found);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(Recovery, UntrustedJournalsAreSetAsideAndNothingOfThemIsUsed) {
  Journal good = Dead();
  good.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  const std::string whole = EncodeJournal(good);
  std::string hostile = whole;
  // The 13-character address gets extra text appended while the rest of the encoding stays
  // unchanged. The journal is refused because of that value alone, not because of its format.
  hostile.replace(hostile.find("198.51.100.10"), 13, "198.51.100.10&shutdown");
  Journal outside = Dead();
  outside.entries.push_back(FileEntry(kTunnelOwner, Utf8Path(folder_.path() / "keep.json")));
  Journal lookalike = Dead();
  // A "..." folder sits where "tessarine_vpn" would end the path, so the file lies in a folder of
  // another name.
  lookalike.entries.push_back(FileEntry(kTunnelOwner, Utf8Path(temp_ / "tessarine_vpn" / "..." / "vpn_config_1.json")));
  testing::WriteFileBytes(folder_.path() / "keep.json", "mine");

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() - 4)},
      {"empty", ""},
      {"hostile address", hostile},
      {"file outside the temporary folders", EncodeJournal(outside)},
      {"file in a folder of another name", EncodeJournal(lookalike)},
      {"binary", std::string("\0\xff\n", 3)},
  };
  // Each case clears its log, commands and old ".bad", then writes its bytes. The checks need a
  // set-aside copy byte-for-byte equal to them, no command, one log line and store_ unchanged.
  for (const auto& c : cases) {
    commands_.clear();
    log_.clear();
    fs::remove(path_.string() + ".bad");
    testing::WriteFileBytes(path_, c.bytes);
    const RecoveryReport report = RecoverLeftoverSession(path_, env_);
    EXPECT_TRUE(report.setAside) << c.name;
    EXPECT_TRUE(WasSetAside()) << c.name;
    EXPECT_EQ(testing::ReadFileBytes(path_.string() + ".bad"), c.bytes) << c.name;
    EXPECT_TRUE(commands_.empty()) << c.name;
    ASSERT_EQ(log_.size(), 1u) << c.name;
    // rfind from position 0 returning 0 means the line starts with the prefix.
    EXPECT_EQ(log_[0].rfind("Session journal set aside (", 0), 0u) << log_[0];
    EXPECT_EQ(store_.server, "socks=localhost:10808") << c.name;
  }
  // The journal naming keep.json was set aside, so the file outside the temporary folders keeps
  // its content.
  EXPECT_EQ(testing::ReadFileBytes(folder_.path() / "keep.json"), "mine");
  // Every case moved the journal away, so no journal is left to find.
  EXPECT_FALSE(RecoverLeftoverSession(path_, env_).found);
}

// Journals someone else put there, or that the system would follow somewhere else: each is set
// aside and nothing of it is acted on; the processes it names keep running.
TEST_F(Recovery, PlantedJournalsAreSetAsideUntouched) {
  auto victim = StartXray();
  testing::TempFolder elsewhere("planted");
  const fs::path otherCopy = elsewhere.path() / "xray.exe";
  fs::copy_file(standins_.xray(), otherCopy);
  // Owner rights are added so the copy can be started.
  fs::permissions(otherCopy, fs::perms::owner_all, fs::perm_options::add);
  auto otherProgram = StartXray(otherCopy);

  auto withRoute = [&](const RouteRecord& route) {
    Journal j = Dead();
    j.entries.push_back(RouteEntry(kTunnelOwner, route));
    return EncodeJournal(j);
  };
  auto withChild = [&](std::uint32_t pid, const fs::path& image) {
    Journal j = Dead();
    j.entries.push_back(ChildEntry(kTunnelOwner, pid, Utf8Path(image)));
    j.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
    return EncodeJournal(j);
  };
  const std::string whole = withChild(victim->Pid(), standins_.xray());
  // The header is built by hand and a DNS line repeated until the text passes kMaxJournalBytes,
  // then closed with "end". Its size is what this case tests.
  std::string oversized = "corvane session journal 2\nowner 2147483632 corvane_tunnel_service.exe\n";
  while (oversized.size() <= kMaxJournalBytes) oversized += "tunnel dns Corvane\n";
  oversized += "end\n";
  // The symlink case points at this copy elsewhere; the test checks it is unchanged and that path_
  // leaves no link behind.
  const fs::path target = elsewhere.path() / "session-service.journal";
  testing::WriteFileBytes(target, whole);

  const struct {
    const char* name;
    std::function<bool()> plant;  // false: the platform cannot make this one
  } cases[] = {
      {"route to every address via the physical gateway",
       [&] { return testing::WriteFileBytes(path_, withRoute({"0.0.0.0", "0.0.0.0", "192.0.2.1", ""})), true; }},
      {"a network route on the adapter",
       [&] { return testing::WriteFileBytes(path_, withRoute({"192.0.2.0", "255.255.255.0", "10.0.85.1", "Corvane"})), true; }},
      {"truncated", [&] { return testing::WriteFileBytes(path_, whole.substr(0, whole.size() - 5)), true; }},
      {"oversized", [&] { return testing::WriteFileBytes(path_, oversized), true; }},
      {"a program of another folder",
       [&] { return testing::WriteFileBytes(path_, withChild(otherProgram->Pid(), otherCopy)), true; }},
      {"a link to a journal elsewhere",
       [&] {
         std::error_code ec;
         fs::create_symlink(target, path_, ec);
         return !ec;
       }},
      {"a folder", [&] { return fs::create_directory(path_); }},
      {"a FIFO", [&] { return testing::MakeFifo(path_); }},
      {"a sessions folder of another account",
       [&] {
         testing::WriteFileBytes(path_, whole);
         // Hands the folder holding path_ to another account. It is false without root, and the
         // case is then reported and skipped.
         return testing::GiveToAnotherAccount(folder_.path());
       }},
  };
  for (const auto& c : cases) {
    commands_.clear();
    log_.clear();
    std::error_code ec;
    // Removal uses an error_code so it does not throw while clearing the previous case's file,
    // folder, FIFO or link.
    fs::remove_all(path_.string() + ".bad", ec);
    fs::remove_all(path_, ec);
    if (!c.plant()) {
      std::cerr << "not made on this system: " << c.name << "\n";
      continue;
    }
    const RecoveryReport report = RecoverLeftoverSession(path_, env_);
    // The folder is taken back right after recovery so later cases and the folder's own cleanup
    // can write there again.
    testing::TakeBack(folder_.path());
    EXPECT_TRUE(report.setAside) << c.name;
    // symlink_status sees a link itself, even a dangling one, so a link left at path_ fails this
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << c.name;
    EXPECT_TRUE(commands_.empty()) << c.name;
    ASSERT_FALSE(log_.empty()) << c.name;
    EXPECT_EQ(log_[0].rfind("Session journal set aside (", 0), 0u) << c.name << ": " << log_[0];
  }
  EXPECT_TRUE(victim->IsAlive());
  EXPECT_TRUE(otherProgram->IsAlive());
  EXPECT_EQ(testing::ReadFileBytes(target), whole);
}

// A process of another account that runs the very program this installation starts, under an
// id a journal names, is left alone.
TEST_F(Recovery, AnotherAccountsProcessIsLeftAlone) {
  const std::string asOther = testing::AsAnotherAccount();
  if (asOther.empty()) GTEST_SKIP() << "needs a second account";
  // The other account must reach the program and its configuration.
  testing::TempFolder open("other-account");
  // Full permissions let the other account enter the folder and read the configuration.
  fs::permissions(open.path(), fs::perms::all);
  const fs::path config = open.path() / "idle.json";
  testing::WriteFileBytes(config, "{\"outbounds\": []}");
  fs::permissions(config, fs::perms::all);
  LaunchSpec launch;
  launch.commandLine = asOther + "\"" + Utf8Path(standins_.xray()) + "\" -config \"" + Utf8Path(config) + "\"";
  ChildProcess theirs;
  unsigned long error = 0;
  ASSERT_TRUE(LaunchChild(launch, theirs, error)) << error;
  for (int i = 0; i < 500 && !ProcessRunsImage(theirs.Pid(), "xray.exe"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Skips if the pid never shows xray.exe within the 5 s polled above.
  if (!ProcessRunsImage(theirs.Pid(), "xray.exe")) GTEST_SKIP() << "the other account cannot run the stand-in here";
  Journal j = Dead();
  j.entries.push_back(ChildEntry(kTunnelOwner, theirs.Pid(), Utf8Path(standins_.xray())));
  Write(j);
  // The pid and program match, but the process belongs to another account, so recovery counts it
  // as left alone.
  const RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_FALSE(report.setAside);
  EXPECT_EQ(report.leftAlone, 1);
  EXPECT_TRUE(theirs.IsAlive());
}

// A write killed between its copy and the rename leaves "<journal>.new": recovery removes it,
// beside a journal or alone.
TEST_F(Recovery, ACopyLeftByAnInterruptedWriteIsRemoved) {
  const fs::path half = path_.string() + ".new";
  Journal j = Dead();
  j.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  Write(j);
  // Only the first 30 bytes are written, as a copy cut short.
  testing::WriteFileBytes(half, EncodeJournal(j).substr(0, 30));
  RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_EQ(report.undone, 1);
  EXPECT_FALSE(fs::exists(half));
  EXPECT_FALSE(fs::exists(path_));

  // With no journal beside it the partial copy is still removed, though recovery reports nothing
  // found.
  testing::WriteFileBytes(half, "corvane");
  report = RecoverLeftoverSession(path_, env_);
  EXPECT_FALSE(report.found);
  EXPECT_FALSE(fs::exists(half));
}

// The system names its temporary folder with a trailing separator.
TEST_F(Recovery, TheTemporaryFolderMatchesWithOrWithoutItsTrailingSeparator) {
  const fs::path config = temp_ / "tessarine" / "xray_config_1700000000000.json";
  testing::WriteFileBytes(config, "{}");
  // Appends the platform separator, so recovery must match the file's folder against "temp/" as
  // well as "temp".
  env_.tempDir = fs::path(temp_.native() + fs::path::preferred_separator);
  Journal j = Dead();
  // The proxy owner's configuration lies under "tessarine", the second folder made in SetUp.
  j.entries.push_back(FileEntry(kProxyOwner, Utf8Path(config)));
  Write(j);
  const RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_FALSE(report.setAside);
  EXPECT_EQ(report.undone, 1);
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(Recovery, APidNowRunningAnotherProgramIsLeftAlone) {
  auto other = StartXray();
  Journal j = Dead();
  j.entries.push_back(ChildEntry(kTunnelOwner, other->Pid(), Utf8Path(standins_.tun2socks())));
  Write(j);
  const RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_EQ(report.undone, 0);
  EXPECT_EQ(report.leftAlone, 1);
  EXPECT_TRUE(other->IsAlive());
  EXPECT_TRUE(ProcessRunsImage(other->Pid(), "xray.exe"));
  // The record is left alone, yet the journal is removed all the same.
  EXPECT_FALSE(fs::exists(path_));
}

// Flags 3 and 2 both count as ours with our server. Flags 1, another server or an account other
// than env_.account "me" leave the proxy as it is.
TEST_F(Recovery, TheSystemProxyIsRestoredOnlyWhenItIsStillOursAndOfThisAccount) {
  const struct {
    const char* name;
    std::string account;
    SystemProxySettings now;
    bool restored;
  } cases[] = {
      {"ours", "me", {3, "socks=localhost:10808", ""}, true},
      {"read back as proxy only", "me", {2, "socks=localhost:10808", ""}, true},
      {"another account's", "someone", {3, "socks=localhost:10808", ""}, false},
      {"changed by the user since", "me", {3, "http=user.test:8080", ""}, false},
      {"turned off since", "me", {1, "socks=localhost:10808", ""}, false},
  };
  for (const auto& c : cases) {
    // store_ is reset to each case's current proxy before recovery reads it.
    store_ = c.now;
    Journal j = Dead();
    j.entries.push_back(ProxyEntry(kProxyOwner, {c.account, 1, "before", "<local>", "socks=localhost:10808"}));
    Write(j);
    const RecoveryReport report = RecoverLeftoverSession(path_, env_);
    EXPECT_EQ(report.undone, c.restored ? 1 : 0) << c.name;
    EXPECT_EQ(store_.server, c.restored ? "before" : c.now.server) << c.name;
    EXPECT_FALSE(fs::exists(path_)) << c.name;
  }
}

TEST_F(Recovery, AJournalOfAProcessThatStillRunsIsLeftInPlace) {
  auto owner = StartXray();
  Journal j = Dead();
  // With ownerPid and ownerImage matching a running process, recovery reports the journal live and
  // does nothing.
  j.ownerPid = owner->Pid();
  j.ownerImage = "xray.exe";
  j.entries.push_back(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  Write(j);
  const RecoveryReport report = RecoverLeftoverSession(path_, env_);
  EXPECT_TRUE(report.live);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(fs::exists(path_));
  // Releases the owner, then waits up to 5 s for its pid to stop running xray.exe. The same
  // journal is then recovered and its one route deleted.
  owner.reset();
  for (int i = 0; i < 500 && ProcessRunsImage(j.ownerPid, "xray.exe"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RecoverLeftoverSession(path_, env_).live);
  EXPECT_EQ(commands_, std::vector<std::string>{"route DELETE 198.51.100.10"});
}

// The file of one process: written before each change, gone after a clean end.
TEST(SessionJournalFile, RecordsAreOnDiskAtOnceAndACleanEndRemovesTheFile) {
  testing::TempFolder folder("journal-file");
  const fs::path path = folder.path() / "Corvane" / "session-app.journal";
  SessionJournal journal(path);
  // Forget on an empty journal writes no file.
  journal.Forget(kTunnelOwner);
  EXPECT_FALSE(fs::exists(path));
  journal.Add(RouteEntry(kTunnelOwner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
  journal.Add(ChildEntry(kProxyOwner, 5, Utf8Path(folder.path() / "xray.exe")));
  // Only this account may put a journal there (access lists are read back in the secure-files tests).
  if (!testing::RunningUnderWine()) {
    // owner_all is 0700, so the folder is open to this account alone.
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  std::string why;
  auto onDisk = DecodeJournal(testing::ReadFileBytes(path), why);
  ASSERT_TRUE(onDisk) << why;
  EXPECT_EQ(onDisk->ownerPid, CurrentProcessId());
  EXPECT_EQ(onDisk->entries.size(), 2u);
  // Forget drops only that owner's entries and rewrites the file. The last Forget removes it and
  // leaves no ".new".
  journal.Forget(kTunnelOwner);
  onDisk = DecodeJournal(testing::ReadFileBytes(path), why);
  ASSERT_TRUE(onDisk) << why;
  ASSERT_EQ(onDisk->entries.size(), 1u);
  EXPECT_EQ(onDisk->entries[0].owner, kProxyOwner);
  journal.Forget(kProxyOwner);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

// A bypass route moved to a new gateway: the new one is recorded first, the old one leaves the
// file once deleted; another owner's record of the same route stays.
TEST(SessionJournalFile, AMovedRouteLeavesOnlyItsNewRecord) {
  testing::TempFolder folder("journal-move");
  const fs::path path = folder.path() / "session-app.journal";
  SessionJournal journal(path);
  const RouteRecord oldRoute{"198.51.100.10", "255.255.255.255", "192.0.2.1", ""};
  const RouteRecord newRoute{"198.51.100.10", "255.255.255.255", "203.0.113.129", ""};
  journal.Add(RouteEntry(kTunnelOwner, oldRoute));
  journal.Add(RouteEntry(kProxyOwner, oldRoute));
  journal.Add(RouteEntry(kTunnelOwner, {"0.0.0.0", "0.0.0.0", "10.0.85.1", kTunnelAdapter}));
  journal.Add(RouteEntry(kTunnelOwner, newRoute));
  // Removes only the tunnel owner's old record. The proxy owner's identical record stays, and the
  // remaining entries keep the order they were added in.
  journal.RemoveRoute(RouteEntry(kTunnelOwner, oldRoute));
  std::string why;
  const auto onDisk = DecodeJournal(testing::ReadFileBytes(path), why);
  ASSERT_TRUE(onDisk) << why;
  std::vector<std::string> kept;
  for (const auto& e : onDisk->entries) kept.push_back(e.owner + " " + e.route.destination + " " + e.route.gateway);
  EXPECT_EQ(kept, (std::vector<std::string>{"proxy 198.51.100.10 192.0.2.1", "tunnel 0.0.0.0 10.0.85.1",
                                            "tunnel 198.51.100.10 203.0.113.129"}));
  journal.Forget(kTunnelOwner);
  journal.Forget(kProxyOwner);
  EXPECT_FALSE(fs::exists(path));
}

// Two engines' threads record and forget at once; every file on disk is whole.
TEST(SessionJournalFile, ConcurrentRecordsLeaveAWholeFile) {
  testing::TempFolder folder("journal-threads");
  const fs::path path = folder.path() / "session-app.journal";
  SessionJournal journal(path);
  // Each thread adds 50 routes and forgets its own owner at i = 9, 19, …, 49, five times in all.
  // The final Forget calls must leave no file.
  auto work = [&](const char* owner) {
    for (int i = 0; i < 50; ++i) {
      journal.Add(RouteEntry(owner, {"198.51.100.10", "255.255.255.255", "192.0.2.1", ""}));
      if (i % 10 == 9) journal.Forget(owner);
    }
  };
  std::thread a(work, kTunnelOwner), b(work, kProxyOwner);
  a.join();
  b.join();
  journal.Forget(kTunnelOwner);
  journal.Forget(kProxyOwner);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvane::journal
