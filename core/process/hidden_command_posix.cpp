#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/process/hidden_command.h"

extern char** environ;

namespace corvane {

namespace process {
std::string InterpreterCommandLine(const std::string& command) { return "/bin/sh -c " + command; }
}  // namespace process

namespace {

// Polls for the child's end until the deadline; true with the status when it ended.
bool WaitWithLimit(pid_t pid, std::uint32_t timeoutMs, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

}  // namespace

bool RunHiddenCommand(const std::string& command, std::uint32_t timeoutMs, bool logFailure) {
  // The command text goes to the interpreter as one argument, exactly as after "cmd.exe /C ".
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing but the standard streams
  // Its own process group, so a time-out ends the interpreter and what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    process::ReportSpawnFailure(static_cast<unsigned long>(rc), command);
    return false;
  }

  std::uint32_t exitCode = 1;
  int status = 0;
  if (!WaitWithLimit(pid, timeoutMs, status)) {
    ::killpg(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process::ReportTimeout(command);
  } else if (WIFEXITED(status)) {
    exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return process::FinishHiddenCommand(exitCode, command, logFailure);
}

}  // namespace corvane
