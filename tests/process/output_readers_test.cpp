// The owner of the output readers: a join returns only once every reader's body has
// returned, and a reader whose pipe another process keeps open is let go after the bound
// without touching its owner again.
#include "core/process/output_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<int> g_finished{0};

// Reads to end of file, then takes a while longer before it returns.
void SlowPump(PipeEnd end, const std::string&) {
  char buffer[64];
  while (end.Read(buffer, sizeof buffer) != 0) {
  }
  std::this_thread::sleep_for(200ms);
  ++g_finished;
}

bool EventuallyNoneRunning() {
  const auto deadline = Clock::now() + 10s;
  while (OutputReaders::Running() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return OutputReaders::Running() == 0;
}

TEST(OutputReaders, JoinReturnsAfterEveryReaderHasReturned) {
  g_finished = 0;
  OutputReaders readers;
  PipeEnd w[3];
  for (auto& write : w) {
    PipeEnd r;
    ASSERT_TRUE(CreatePipePair(r, write));
    readers.Start(SlowPump, std::move(r), "stdout");
  }
  EXPECT_EQ(OutputReaders::Running(), 3);
  for (auto& write : w) {
    ASSERT_TRUE(write.WriteAll("line\n", 5));
    write.Close();
  }
  EXPECT_TRUE(readers.JoinAll());
  EXPECT_EQ(g_finished.load(), 3);
  EXPECT_EQ(OutputReaders::Running(), 0);
  // Nothing is left to join; a second join (and the destructor's) returns at once.
  EXPECT_TRUE(readers.JoinAll(0ms));
}

TEST(OutputReaders, AReaderPastTheBoundIsLetGoAndOutlivesItsOwnerSafely) {
  g_finished = 0;
  PipeEnd heldOpen;
  {
    auto readers = std::make_unique<OutputReaders>();
    PipeEnd r;
    ASSERT_TRUE(CreatePipePair(r, heldOpen));
    readers->Start(SlowPump, std::move(r), "stderr");
    const auto before = Clock::now();
    EXPECT_FALSE(readers->JoinAll(100ms));
    EXPECT_LT(Clock::now() - before, 5s);  // bounded: the join did not wait for the pipe
    readers.reset();  // the destructor has nothing left to wait for
  }
  EXPECT_EQ(OutputReaders::Running(), 1);
  heldOpen.Close();
  EXPECT_TRUE(EventuallyNoneRunning());
  EXPECT_EQ(g_finished.load(), 1);
}

}  // namespace
}  // namespace corvane
