#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "core/process/child_process.h"
#include "core/os/folders.h"
#include "core/process/command_line.h"

extern char** environ;

namespace corvane {

namespace {

std::uint32_t StatusToExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

// posix_spawn's objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// argv[0] with a slash is run as given, a bare name is searched on PATH.
int Spawn(const std::vector<std::string>& args, SpawnSetup& setup, pid_t& pid) {
  if (args.empty() || args[0].empty()) return ENOENT;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const bool searchPath = args[0].find('/') == std::string::npos;
  std::lock_guard<std::mutex> lock(os::EnvironmentMutex());
  return searchPath ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)
                    : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
}

}  // namespace

bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error) {
  SpawnSetup setup;
  PipeEnd outRead, outWrite, errRead, errWrite;
  // Pipes are close-on-exec: only the dup2 copies reach the child, never another child.
  if (launch.output == ChildOutput::kSeparatePipes) {
    if (!CreatePipePair(outRead, outWrite)) std::cerr << launch.stdoutPipeFailure << std::endl;
    if (!CreatePipePair(errRead, errWrite)) std::cerr << launch.stderrPipeFailure << std::endl;
    if (outWrite.valid()) posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(outWrite.get()), 1);
    if (errWrite.valid()) posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(errWrite.get()), 2);
  } else if (launch.output == ChildOutput::kSharedPipe) {
    if (!CreatePipePair(outRead, outWrite)) {
      error = static_cast<unsigned long>(errno);
      return false;
    }
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(outWrite.get()), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(outWrite.get()), 2);
  } else {
    // Without a console on Windows the output goes nowhere; here it goes to /dev/null.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Only the three standard streams reach the child, whatever else is open without
  // close-on-exec in this process (a library's descriptor, another component's pipe).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!launch.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDir.c_str());
  if (launch.newProcessGroup) {
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  pid_t pid = 0;
  const int rc = Spawn(SplitCommandLine(launch.commandLine), setup, pid);
  if (rc != 0) {
    error = static_cast<unsigned long>(rc);
    return false;
  }
  outWrite.Close();
  errWrite.Close();
  child.process_ = pid;
  child.pid_ = static_cast<std::uint32_t>(pid);
  child.reaped_ = false;
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return true;
}

void ChildProcess::Terminate() noexcept {
  if (process_ != kNoHandle) {
    const auto pid = static_cast<pid_t>(process_);
    if (!reaped_) {
      ::kill(pid, SIGKILL);
      // Collected here so no zombie stays behind; SIGKILL makes this short.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    process_ = kNoHandle;
    reaped_ = false;
  }
  stdout_.Close();
  stderr_.Close();
}

// SIGKILL carries no exit code; Terminate already waits for the end it causes.
void ChildProcess::TerminateAndWait(std::uint32_t /*exitCode*/, std::uint32_t /*waitMs*/) noexcept { Terminate(); }

void ChildProcess::Release() noexcept {
  if (process_ != kNoHandle && !reaped_) WaitForExit();
  process_ = kNoHandle;
  reaped_ = false;
  stdout_.Close();
  stderr_.Close();
}

bool ChildProcess::IsAlive() {
  if (process_ == kNoHandle || reaped_) return false;
  int status = 0;
  const pid_t got = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
  if (got == 0) return true;
  reaped_ = true;
  exitCode_ = got > 0 ? StatusToExitCode(status) : 1;
  return false;
}

std::uint32_t ChildProcess::WaitForExit() {
  if (process_ == kNoHandle) return 1;
  if (reaped_) return exitCode_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(static_cast<pid_t>(process_), &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  exitCode_ = got > 0 ? StatusToExitCode(status) : 1;
  return exitCode_;
}

}  // namespace corvane
