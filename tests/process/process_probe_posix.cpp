#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "core/process/hidden_command.h"
#include "tests/process/process_probe.h"

#include "core/assets/path_text.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace corvane::testing {

const char kHiddenWindowLine[] = "";

const char kInterpreterPrefix[] = "/bin/sh -c ";

std::string InterpreterRunningXray(const std::filesystem::path& xray, const std::filesystem::path& config) {
  // "exit" after it, so the shell waits instead of replacing itself with the program.
  return "/bin/sh -c \"'" + Utf8Path(xray) + "' -config '" + Utf8Path(config) + "'; exit 0\"";
}

// The shell writes down its own argument vector ($$ is the shell, not a child); the part
// appended for that is taken off again, so the answer covers exactly the caller's command.
std::string InterpreterLineReceived(const std::string& command, const std::filesystem::path& scratch) {
  const std::filesystem::path record = scratch / "interpreter.args";
  std::error_code ec;
  std::filesystem::remove(record, ec);
  const std::string tail = " ; cat /proc/$$/cmdline > '" + record.string() + "'";
  if (!RunHiddenCommand(command + tail, 15000, true)) return "<the interpreter did not succeed>";
  std::string bytes = ReadFileBytes(record);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t zero; (zero = bytes.find('\0', start)) != std::string::npos; start = zero + 1)
    args.push_back(bytes.substr(start, zero - start));
  if (args.size() != 3) return "<" + std::to_string(args.size()) + " arguments>";
  std::string& last = args[2];
  if (last.size() < tail.size() || last.compare(last.size() - tail.size(), tail.size(), tail) != 0)
    return "<the command was changed on its way: " + last + ">";
  last.resize(last.size() - tail.size());
  return args[0] + " " + args[1] + " " + last;
}

bool CreateInheritablePipe(PipeEnd& readEnd, PipeEnd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFD, 0);  // the write end survives exec
  readEnd = PipeEnd(fds[0]);
  writeEnd = PipeEnd(fds[1]);
  return true;
}

std::unique_ptr<ThirdProcess> ThirdProcess::Start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // No file actions: every descriptor without close-on-exec goes along.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  std::unique_ptr<ThirdProcess> process(new ThirdProcess);
  process->handle_ = pid;
  return process;
}

ThirdProcess::~ThirdProcess() {
  const auto pid = static_cast<pid_t>(handle_);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::testing
