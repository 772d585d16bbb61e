/*
 * Runs built programs as real child processes on POSIX. A ServiceProcess owns the child's pid and
 * the write end of a pipe that is the child's standard input: PressEnter writes a newline and
 * closes it, and the destructor then waits up to ten seconds before killing. Spawn does the fork
 * and redirection for both ServiceProcess and RunProgram. WaitPid polls for the exit. WaitForExit
 * caches the first exit code it collects, so Kill and the destructor can call it again.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "core/os/folders.h"
#include "tests/service/service_process.h"

namespace corvane::testing {

std::filesystem::path BuiltProgram(const char* variable) {
  std::string dir = os::GetEnv(variable).value_or("");
  return std::filesystem::path(dir);
}

struct ServiceProcess::Impl {
  pid_t pid = -1;
  int input = -1;
  bool reaped = false;
  int exitCode = -1;
};

namespace {
// Returns the child's pid in the parent, or -1 when fork fails. In the child, a failed chdir exits
// with 126 and a failed execv with 127, so the parent sees those codes.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int outFd, const std::string& dir = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
  ::dup2(stdinFd, 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

bool WaitPid(pid_t pid, unsigned long timeoutMs, int& exitCode) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A death by signal is reported as 128 plus the signal, so SIGKILL (9) gives 137.
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // Polls every 5 ms. It gives up on a waitpid error or at the deadline, leaving exitCode
    // untouched.
    if (r < 0 || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& outputFile,
                               const std::filesystem::path& workingDir)
    : impl_(std::make_unique<Impl>()) {
  int fds[2];
  // Both pipe ends close on exec, so the child keeps only its dup2 copy on descriptor 0. Closing
  // our write end then gives it end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  impl_->pid = Spawn({program.string(), "--console"}, fds[0], out, workingDir.string());
  ::close(fds[0]);
  if (out >= 0) ::close(out);
  // The write end stays with us. PressEnter is the only place that closes it.
  impl_->input = fds[1];
}

ServiceProcess::~ServiceProcess() {
  if (impl_->pid <= 0 || impl_->reaped) return;
  PressEnter();
  int code;
  if (!WaitForExit(10000, code)) Kill();
}

bool ServiceProcess::started() const { return impl_->pid > 0; }
unsigned long ServiceProcess::pid() const { return static_cast<unsigned long>(impl_->pid); }

void ServiceProcess::PressEnter() {
  if (impl_->input < 0) return;
  const char enter = '\n';
  (void)!::write(impl_->input, &enter, 1);
  ::close(impl_->input);
  // With input at -1, later calls do nothing.
  impl_->input = -1;
}

bool ServiceProcess::WaitForExit(unsigned long timeoutMs, int& exitCode) {
  if (impl_->reaped) {
    exitCode = impl_->exitCode;
    return true;
  }
  if (!WaitPid(impl_->pid, timeoutMs, exitCode)) return false;
  // Kept because a second waitpid on an already reaped pid fails, and the cached code has to be
  // returned instead.
  impl_->reaped = true;
  impl_->exitCode = exitCode;
  return true;
}

void ServiceProcess::Kill() {
  if (impl_->pid <= 0 || impl_->reaped) return;
  ::kill(impl_->pid, SIGKILL);
  int code;
  WaitForExit(10000, code);
}

int RunProgram(const std::filesystem::path& program, const std::string& args, unsigned long timeoutMs,
               const std::filesystem::path& outputFile) {
  std::vector<std::string> argv{program.string()};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  // The child reads /dev/null, so it never waits for input. Its output also goes there when no
  // file is named.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int out = outputFile.empty() ? -1 : ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = Spawn(argv, null, out >= 0 ? out : null);
  ::close(null);
  if (out >= 0) ::close(out);
  int code = -1;
  // On timeout the child is killed and reaped, so no zombie is left, and the result is -1.
  if (!WaitPid(pid, timeoutMs, code)) {
    ::kill(pid, SIGKILL);
    WaitPid(pid, 10000, code);
    return -1;
  }
  return code;
}

}  // namespace corvane::testing
