#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tunnel/wintun_holder.h"
#include "tests/support/test_support.h"
#include "tests/wintun/wintun_standin_os.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::SplitLines;
using testing::WriteFileBytes;

fs::path StandinDir() { return os::ExecutablePath()->parent_path(); }

// A holder over a stand-in library in a fresh state folder, with its log captured.
class WintunHolderTest : public ::testing::Test {
 protected:
  WintunHolderTest() : state_("wintun"), stateEnv_("CORVANE_WINTUN_STATE", state_.path().string()) {}

  // The path callback reads library_ on each call, so a test can change library_ after
  // construction and the holder's next load attempt uses the new path.
  std::unique_ptr<WintunHolder> MakeHolder(fs::path library) {
    library_ = std::move(library);
    return std::make_unique<WintunHolder>([this] { return library_; },
                                          [this](const std::string& line) {
                                            // The lock is needed because the concurrency tests log
                                            // from several threads at once.
                                            std::lock_guard<std::mutex> guard(logLock_);
                                            log_.push_back(line);
                                          });
  }
  std::vector<std::string> Calls() { return SplitLines(ReadFileBytes(state_.path() / "calls.log")); }
  bool AdapterExists() { return fs::exists(state_.path() / "adapter-Corvane"); }
  std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> guard(logLock_);
    // Draining the log means each expectation sees only the lines written since the last TakeLog.
    return std::exchange(log_, {});
  }

  TempFolder state_;
  ScopedEnv stateEnv_;
  fs::path library_;
  std::mutex logLock_;
  std::vector<std::string> log_;
  const fs::path wintun_ = StandinDir() / "wintun.dll";
  const fs::path noClose_ = StandinDir() / "wintun_noclose.dll";
  // This line is built from wintun_, so wintun_ must stay declared above it.
  const std::string loadedLine_ = "WintunHolder: loaded " + wintun_.string();
};

TEST_F(WintunHolderTest, MissingLibraryIsReportedOnEveryCall) {
  // An empty path produces the not-found line on every call, so a missing library is not
  // remembered as a final failure.
  auto holder = MakeHolder({});
  EXPECT_FALSE(holder->EnsureAdapter());
  EXPECT_FALSE(holder->EnsureAdapter());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: wintun.dll not found",
                                                 "WintunHolder: wintun.dll not found"}));
}

TEST_F(WintunHolderTest, FailedLoadIsRetriedOnTheNextCall) {
  const fs::path notALibrary = state_.path() / "wintun.dll";
  WriteFileBytes(notALibrary, "not a library");
  auto holder = MakeHolder(notALibrary);
  EXPECT_FALSE(holder->EnsureAdapter());
  EXPECT_FALSE(holder->EnsureAdapter());
  auto log = TakeLog();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    const std::string prefix = "WintunHolder: LoadLibrary failed: ";
    // rfind with position 0 checks that the line starts with the prefix; what follows must be a
    // nonzero decimal code.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string code = line.substr(prefix.size());
    EXPECT_FALSE(code.empty());
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit)) << line;
    EXPECT_NE(code, "0");
  }
  library_ = wintun_;
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{loadedLine_, "WintunHolder: persistent Corvane adapter ready"}));
}

TEST_F(WintunHolderTest, LibraryMissingAnExportIsUnloadedAndTriedAgain) {
  auto holder = MakeHolder(noClose_);
  EXPECT_FALSE(holder->EnsureAdapter());
  EXPECT_FALSE(holder->EnsureAdapter());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: missing Wintun exports",
                                                 "WintunHolder: missing Wintun exports"}));
  // An empty calls.log shows that no adapter entry was called after the export check failed.
  EXPECT_TRUE(Calls().empty());  // no adapter call through a half-loaded library
}

TEST_F(WintunHolderTest, CreatesTheAdapterWhenNoneExistsAndHoldsIt) {
  auto holder = MakeHolder(wintun_);
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{loadedLine_, "WintunHolder: persistent Corvane adapter ready"}));
  // The holder tries open first and creates only when open reports the adapter missing, passing
  // type "Corvane WinTUN" and a null GUID.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open Corvane missing", "create Corvane [Corvane WinTUN] no-guid"}));
  EXPECT_TRUE(AdapterExists());

  // Already held: nothing logged, the library is not asked again.
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_TRUE(TakeLog().empty());
  // The count is still 2, so the second EnsureAdapter made no library call.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(WintunHolderTest, OpensAnExistingAdapterInsteadOfCreatingOne) {
  WriteFileBytes(state_.path() / "adapter-Corvane", "Corvane WinTUN");
  auto holder = MakeHolder(wintun_);
  EXPECT_TRUE(holder->EnsureAdapter());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open Corvane ok"}));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{loadedLine_, "WintunHolder: persistent Corvane adapter ready"}));
}

TEST_F(WintunHolderTest, FailedCreateLogsTheSystemErrorCode) {
  WriteFileBytes(state_.path() / "deny-create", "");
  auto holder = MakeHolder(wintun_);
  EXPECT_FALSE(holder->EnsureAdapter());
  const std::string code = std::to_string(standin::kAccessDenied);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           loadedLine_, "WintunHolder: could not create/open Corvane adapter: " + code}));
  // The library stays loaded: the next try goes straight to the adapter calls.
  fs::remove(state_.path() / "deny-create");
  EXPECT_TRUE(holder->EnsureAdapter());
  // There is no "loaded" line, which shows the library stayed loaded after the failed create.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: persistent Corvane adapter ready"}));
}

TEST_F(WintunHolderTest, ReleaseClosesTheAdapterAndAlwaysLogs) {
  auto holder = MakeHolder(wintun_);
  // Release logs its line even when nothing is loaded or held.
  holder->ReleaseForSession();  // nothing held, nothing loaded
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: released adapter for VPN session"}));

  ASSERT_TRUE(holder->EnsureAdapter());
  TakeLog();
  holder->ReleaseForSession();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: released adapter for VPN session"}));
  EXPECT_EQ(Calls().back(), "close Corvane");
  EXPECT_FALSE(AdapterExists());  // the session's own adapter can now take the name

  holder->ReleaseForSession();  // a second release closes nothing more
  // The 3 calls are the open that found nothing, the create and the single close.
  EXPECT_EQ(Calls().size(), 3u);
  TakeLog();

  // Taken again after the session; the library was kept loaded.
  ASSERT_TRUE(holder->EnsureAdapter());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"WintunHolder: persistent Corvane adapter ready"}));
}

TEST_F(WintunHolderTest, DestructionClosesTheHeldAdapterSilently) {
  auto holder = MakeHolder(wintun_);
  ASSERT_TRUE(holder->EnsureAdapter());
  TakeLog();
  holder.reset();
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Calls().back(), "close Corvane");
  EXPECT_FALSE(AdapterExists());
}

// Service start, session starts and cleanups may meet: the handle is never lost or closed twice.
TEST_F(WintunHolderTest, ConcurrentEnsureAndReleaseKeepTheHandleConsistent) {
  auto holder = MakeHolder(wintun_);
  std::vector<std::thread> threads;
  // With parity (i + t), thread 0 ensures on even i and thread 1 releases on even i, so ensures
  // and releases overlap at every step.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&holder, t] {
      for (int i = 0; i < 25; ++i) {
        if ((i + t) % 2 == 0) {
          holder->EnsureAdapter();
        } else {
          holder->ReleaseForSession();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A final release closes whatever the threads left held, so taken must equal closed if no handle
  // was lost or closed twice.
  holder->ReleaseForSession();
  int taken = 0;
  int closed = 0;
  for (const auto& call : Calls()) {
    if (call == "open Corvane ok" || call.rfind("create Corvane", 0) == 0) ++taken;
    if (call == "close Corvane") ++closed;
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(taken, closed);
  EXPECT_FALSE(AdapterExists());
  const auto log = TakeLog();
  // The library is loaded exactly once across all the racing threads.
  EXPECT_EQ(std::count(log.begin(), log.end(), loadedLine_), 1);
}

// The service's start and a session's cleanup may both be the first to ask the process-wide
// holder, from two threads: the library is loaded once and the adapter created once.
TEST_F(WintunHolderTest, ThreadsRacingIntoTheFirstEnsureCreateTheAdapterOnce) {
  WriteFileBytes(state_.path() / "slow-create", "");
  // The process-wide holder finds the library as current folder \ "wintun.dll".
  const fs::path oldCurrent = fs::current_path();
  fs::current_path(StandinDir());
  ScopedEnv programData("CORVANE_PROGRAMDATA", state_.path().string());  // its log lines
  constexpr int kThreads = 6;
  // The ready counter and go flag act as a start gate, so all six threads call Instance at nearly
  // the same moment.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (!go) std::this_thread::yield();
      if (WintunHolder::Instance().EnsureAdapter()) ++held;
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& thread : threads) thread.join();
  // These results are captured before the release below, which appends a close and deletes the
  // adapter file.
  const auto calls = Calls();
  const bool existed = AdapterExists();
  // The singleton outlives this test, so it is released here, and the current folder is restored
  // before the checks run.
  WintunHolder::Instance().ReleaseForSession();  // the next test starts with no adapter held
  fs::current_path(oldCurrent);
  EXPECT_EQ(held, kThreads);
  // One open and one create for six threads means the first EnsureAdapter ran only once.
  EXPECT_EQ(calls, (std::vector<std::string>{"open Corvane missing", "create Corvane [Corvane WinTUN] no-guid"}));
  EXPECT_TRUE(existed);
  EXPECT_EQ(Calls().back(), "close Corvane");
}

}  // namespace
}  // namespace corvane
