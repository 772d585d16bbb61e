#pragma once
// POSIX tests only: a body run as another local account, the way an ordinary user would act.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvane::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `body` as nobody in a child process; its exit code (90: the account could not be taken,
// 99: the child did not exit normally). Needs root.
inline int AsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace corvane::testing
