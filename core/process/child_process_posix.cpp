#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <vector>

#include "core/process/child_process.h"
#include "core/os/fd_posix.h"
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

// Closes descriptors first..last (inclusive) in the child.
void CloseRange(int first, int last) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int end = std::min(last, limit > 0 && limit < 65536 ? static_cast<int>(limit) - 1 : 65535);
  for (int fd = first; fd <= end; ++fd) ::close(fd);
}

// The child side of a held launch: only async-signal-safe calls between fork and exec.
[[noreturn]] void RunHeldChild(const std::vector<char*>& argv, bool searchPath, const char* workingDir, int in,
                               int out, int err, int holdRead, int statusWrite) {
  ::setpgid(0, 0);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  // Only the standard streams, the hold and the status stay: no copy of our hold's write end
  // (nor of another held child's) may keep a hold open once the parent is gone.
  const int low = std::min(holdRead, statusWrite), high = std::max(holdRead, statusWrite);
  CloseRange(3, low - 1);
  CloseRange(low + 1, high - 1);
  CloseRange(high + 1, ~0U >> 1);
  int code = 0;
  if (workingDir && ::chdir(workingDir) != 0) code = errno;
  char go = 0;
  ssize_t n;
  do {
    n = ::read(holdRead, &go, 1);
  } while (n < 0 && errno == EINTR);
  // End of file: the record was dropped or the parent ended before it let us run.
  if (n != 1) ::_exit(127);
  if (code == 0) {
    if (searchPath)
      ::execvp(argv[0], argv.data());
    else
      ::execv(argv[0], argv.data());
    code = errno;
  }
  ssize_t ignored = ::write(statusWrite, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

bool LaunchHeld(const LaunchSpec& launch, unsigned long& error, pid_t& pid, PipeEnd& outRead,
                PipeEnd& errRead, PipeEnd& holdWrite, PipeEnd& statusRead) {
  const std::vector<std::string> args = SplitCommandLine(launch.commandLine);
  if (args.empty() || args[0].empty()) {
    error = ENOENT;
    return false;
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  PipeEnd outWrite, errWrite, holdRead, statusWrite;
  os::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull || !CreatePipePair(holdRead, holdWrite) || !CreatePipePair(statusRead, statusWrite)) {
    error = static_cast<unsigned long>(errno);
    return false;
  }
  int in = -1, out = -1, err = -1;
  if (launch.output == ChildOutput::kSeparatePipes) {
    if (!CreatePipePair(outRead, outWrite)) std::cerr << launch.stdoutPipeFailure << std::endl;
    if (!CreatePipePair(errRead, errWrite)) std::cerr << launch.stderrPipeFailure << std::endl;
    out = outWrite.valid() ? static_cast<int>(outWrite.get()) : -1;
    err = errWrite.valid() ? static_cast<int>(errWrite.get()) : -1;
  } else if (launch.output == ChildOutput::kSharedPipe) {
    if (!CreatePipePair(outRead, outWrite)) {
      error = static_cast<unsigned long>(errno);
      return false;
    }
    in = devNull.get();
    out = err = static_cast<int>(outWrite.get());
  } else {
    in = out = err = devNull.get();
  }
  const bool searchPath = args[0].find('/') == std::string::npos;
  const char* workingDir = launch.workingDir.empty() ? nullptr : launch.workingDir.c_str();
  {
    // The environment the child execs with is a whole one.
    std::lock_guard<std::mutex> lock(os::EnvironmentMutex());
    pid = ::fork();
    if (pid == 0)
      RunHeldChild(argv, searchPath, workingDir, in, out, err, static_cast<int>(holdRead.get()),
                   static_cast<int>(statusWrite.get()));
  }
  if (pid < 0) {
    error = static_cast<unsigned long>(errno);
    return false;
  }
  // Also set here, so the group exists before anyone may signal it.
  ::setpgid(pid, pid);
  return true;
}

}  // namespace

bool ChildProcess::Resume(unsigned long& error) noexcept {
  if (!hold_.valid()) return true;
  const char go = 1;
  const bool sent = hold_.WriteAll(&go, 1);
  hold_.Close();
  int code = 0;
  std::size_t got = 0;
  // The status pipe closes with a successful exec; an errno arrives when it failed.
  while (got < sizeof code) {
    const std::size_t n = execStatus_.Read(reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n == 0) break;
    got += n;
  }
  execStatus_.Close();
  if (sent && got == 0) return true;
  error = got == sizeof code ? static_cast<unsigned long>(code) : static_cast<unsigned long>(EPIPE);
  Terminate();
  return false;
}

bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error) {
  if (launch.held) {
    pid_t pid = 0;
    PipeEnd outRead, errRead, holdWrite, statusRead;
    if (!LaunchHeld(launch, error, pid, outRead, errRead, holdWrite, statusRead)) return false;
    child.process_ = pid;
    child.pid_ = static_cast<std::uint32_t>(pid);
    child.reaped_ = false;
    child.ownGroup_ = true;
    child.stdout_ = std::move(outRead);
    child.stderr_ = std::move(errRead);
    child.hold_ = std::move(holdWrite);
    child.execStatus_ = std::move(statusRead);
    return true;
  }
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
  child.ownGroup_ = launch.newProcessGroup;
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return true;
}

void ChildProcess::Terminate() noexcept {
  if (process_ != kNoHandle) {
    const auto pid = static_cast<pid_t>(process_);
    if (!reaped_) {
      // Its group goes too (what it started); the id is still ours until it is collected.
      if (ownGroup_) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Collected here so no zombie stays behind; SIGKILL makes this short.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    process_ = kNoHandle;
    reaped_ = false;
    ownGroup_ = false;
  }
  hold_.Close();
  execStatus_.Close();
  stdout_.Close();
  stderr_.Close();
}

// SIGKILL carries no exit code; Terminate already waits for the end it causes.
void ChildProcess::TerminateAndWait(std::uint32_t /*exitCode*/, std::uint32_t /*waitMs*/) noexcept { Terminate(); }

void ChildProcess::Release() noexcept {
  hold_.Close();  // a child still held leaves now
  execStatus_.Close();
  if (process_ != kNoHandle && !reaped_) WaitForExit();
  process_ = kNoHandle;
  reaped_ = false;
  ownGroup_ = false;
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
