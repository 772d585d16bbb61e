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
    // The clock decides, not the marks: a sleep may end a little early (Wine) or late.
    const auto now = Clock::now();
    if (now >= deadline) return WaitEnd::kTimedOut;
    while (mark <= now) mark += poll;
    std::this_thread::sleep_until(std::min(mark, deadline));
  }
}

}  // namespace corvane::os
