#include "core/os/wait.h"

#include <algorithm>
#include <thread>

namespace corvane::os {

WaitEnd WaitUntil(std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                  const std::function<bool()>& keepGoing, const std::function<bool()>& ready) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  if (poll < std::chrono::milliseconds(1)) poll = std::chrono::milliseconds(1);
  for (auto mark = start;;) {
    if (!keepGoing()) return WaitEnd::kStopped;
    if (ready && ready()) return WaitEnd::kReady;
    if (mark >= deadline) return WaitEnd::kTimedOut;
    mark = std::min(mark + poll, deadline);
    std::this_thread::sleep_until(mark);
  }
}

}  // namespace corvane::os
