// Registered window messages posted to the application's window reach the top-level
// window-procedure delegates on the platform thread (a real window on Windows).
#include <flutter/plugin_registrar_windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/ui_window_message.h"
#include "tests/flutter_host/host/flutter_test_host.h"

namespace {

using corvane::plugin::PostUiWindowMessage;
using corvane::plugin::RegisterUiWindowMessage;
using corvane::testing::FlutterTestHost;

struct Seen {
  UINT message;
  std::thread::id thread;
};

// What the delegates saw, filled on the platform thread and read by the test.
class Recorder {
 public:
  void Add(UINT message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(Seen{message, std::this_thread::get_id()});
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    changed_.notify_all();
  }
  // Waits until message was seen count times; returns everything seen.
  std::vector<Seen> WaitFor(UINT message, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after ten seconds, so a lost message fails the count checks that follow instead of
    // hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Count(message) >= count; });
    // Returns every message seen, not only the awaited one.
    return seen_;
  }
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Called only from the wait predicate, while mutex_ is held.
  size_t Count(UINT message) const {
    size_t n = 0;
    for (const Seen& entry : seen_) {
      n += entry.message == message ? 1 : 0;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// Counts over a copy that was already taken, so no lock is needed.
size_t CountOf(const std::vector<Seen>& seen, UINT message) {
  size_t n = 0;
  for (const Seen& entry : seen) {
    n += entry.message == message ? 1 : 0;
  }
  return n;
}

TEST(UiWindowMessage, RegistrationIsStablePerName) {
  const UINT first = RegisterUiWindowMessage("CORVANE_TEST_MESSAGE_A");
  // Registered window messages are numbered from 0xC000 up. The same name gives the same number,
  // and a different name gives a different one.
  EXPECT_GE(first, 0xC000u);
  EXPECT_EQ(RegisterUiWindowMessage("CORVANE_TEST_MESSAGE_A"), first);
  EXPECT_NE(RegisterUiWindowMessage("CORVANE_TEST_MESSAGE_B"), first);
}

TEST(WindowProcDelegates, PostedMessageReachesTheDelegatesOnThePlatformThread) {
  FlutterTestHost host;
  ASSERT_TRUE(host.ok());
  const std::thread::id platform = host.PlatformThreadId();
  const UINT wanted = RegisterUiWindowMessage("CORVANE_TEST_DELEGATE_MESSAGE");
  const UINT other = RegisterUiWindowMessage("CORVANE_TEST_OTHER_MESSAGE");
  ASSERT_NE(wanted, 0u);

  Recorder watcher;  // sees everything, handles nothing
  Recorder handler;  // handles only the wanted message
  flutter::PluginRegistrarWindows* registrar = nullptr;
  int watcher_id = 0;
  int handler_id = 0;
  // The registrar is fetched and the delegates are registered on the platform thread.
  host.RunOnPlatformThread([&] {
    registrar = flutter::PluginRegistrarManager::GetInstance()
                    ->GetRegistrar<flutter::PluginRegistrarWindows>(host.registrar());
    ASSERT_NE(registrar->GetView(), nullptr);
    // The registrar's view wraps the host's window, which is where the messages below are posted.
    EXPECT_EQ(registrar->GetView()->GetNativeWindow(), host.window());
    watcher_id = registrar->RegisterTopLevelWindowProcDelegate(
        [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          watcher.Add(message);
          // nullopt passes the message on, so the handler registered after the watcher still sees
          // it.
          return std::nullopt;
        });
    handler_id = registrar->RegisterTopLevelWindowProcDelegate(
        [&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          if (message != wanted) {
            return std::nullopt;
          }
          handler.Add(message);
          // Returning a result marks the wanted message as handled.
          return 0;
        });
  });
  EXPECT_NE(watcher_id, 0);
  EXPECT_NE(handler_id, watcher_id);

  // Posted from a thread other than the platform thread, as plugin workers do.
  std::thread poster([&] {
    uint32_t error = 0;
    // The other message goes first. The watcher must record it, while the handler ignores it.
    EXPECT_TRUE(PostUiWindowMessage(host.window(), other, error));
    EXPECT_TRUE(PostUiWindowMessage(host.window(), wanted, error));
  });
  poster.join();

  // Posted messages arrive later on the platform thread, so the test waits for them instead of
  // reading at once.
  std::vector<Seen> handled = handler.WaitFor(wanted, 1);
  ASSERT_EQ(CountOf(handled, wanted), 1u);
  EXPECT_EQ(handled[0].thread, platform);
  // Waiting for the wanted message also covers other, because both were posted in order from one
  // thread to the same window.
  std::vector<Seen> watched = watcher.WaitFor(wanted, 1);
  EXPECT_EQ(CountOf(watched, other), 1u);
  EXPECT_EQ(CountOf(watched, wanted), 1u);
  for (const Seen& entry : watched) {
    EXPECT_EQ(entry.thread, platform);
  }

  // An unregistered delegate is no longer asked.
  host.RunOnPlatformThread([&] { registrar->UnregisterTopLevelWindowProcDelegate(handler_id); });
  uint32_t error = 0;
  ASSERT_TRUE(PostUiWindowMessage(host.window(), wanted, error));
  // Once the watcher has the second wanted message, a still-registered handler would have been
  // asked too. Its count staying at 1 shows that it was removed.
  watcher.WaitFor(wanted, 2);
  EXPECT_EQ(CountOf(handler.Snapshot(), wanted), 1u);
  // The watcher captures locals by reference, so it is unregistered before they go out of scope.
  host.RunOnPlatformThread([&] { registrar->UnregisterTopLevelWindowProcDelegate(watcher_id); });
}

TEST(WindowProcDelegates, PostingToAGoneWindowFailsWithInvalidHandle) {
  HWND window = nullptr;
  {
    FlutterTestHost host;
    ASSERT_TRUE(host.ok());
    // Only the handle is kept, and the window goes away with the host at the end of this block.
    window = host.window();
  }
  uint32_t error = 0;
  EXPECT_FALSE(PostUiWindowMessage(window, RegisterUiWindowMessage("CORVANE_TEST_GONE"), error));
  EXPECT_EQ(error, 1400u);  // ERROR_INVALID_WINDOW_HANDLE
}

}  // namespace
