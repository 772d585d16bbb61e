#pragma once
// Waiting for a condition rather than for a time: poll what can be observed, give up at a
// deadline, and leave at once when the caller is told to stop.
#include <chrono>
#include <functional>

namespace corvane::os {

enum class WaitEnd {
  kReady,     // the condition was met
  kStopped,   // keepGoing said no
  kTimedOut,  // the limit passed (always the end of a wait without a condition)
};

// Polls `keepGoing` and then `ready` (when given) at the start and every `poll` until one of
// them decides or `limit` has passed. Wake-ups fall on fixed marks from the start, so the cost
// of each poll does not stretch the wait. A ready condition wins over the deadline only when
// it is seen before the limit.
WaitEnd WaitUntil(std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                  const std::function<bool()>& keepGoing, const std::function<bool()>& ready = {});

}  // namespace corvane::os
