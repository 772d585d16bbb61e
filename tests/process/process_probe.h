#pragma once
// What the process tests look at from outside the code under test: the command line the
// interpreter really receives, pipes with an inheritable write end, and processes started
// the way other code in the host application starts them (inheritance on, no list).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/process/pipe_end.h"

namespace corvane::testing {

// The interpreter's command line as RunHiddenCommand builds it, written out by the test.
extern const char kInterpreterPrefix[];

// The stand-in's line for a child asked to hide its window: Windows only (empty elsewhere,
// where no such line is printed).
extern const char kHiddenWindowLine[];

// Runs `command` through RunHiddenCommand (which must succeed) and answers the command line
// the interpreter itself received. `scratch` is a folder for the record.
std::string InterpreterLineReceived(const std::string& command, const std::filesystem::path& scratch);

// A command line that runs `xray` -config `config` as a child of the command interpreter, which
// waits for it.
std::string InterpreterRunningXray(const std::filesystem::path& xray, const std::filesystem::path& config);

// A pipe whose write end any child started with inheritance on would get.
bool CreateInheritablePipe(PipeEnd& readEnd, PipeEnd& writeEnd);

// A process started with plain process creation and every inheritable handle inherited;
// killed (and collected) when dropped.
class ThirdProcess {
 public:
  static std::unique_ptr<ThirdProcess> Start(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments);
  ~ThirdProcess();
  ThirdProcess(const ThirdProcess&) = delete;
  ThirdProcess& operator=(const ThirdProcess&) = delete;

 private:
  ThirdProcess() = default;
  std::intptr_t handle_ = 0;  // process handle (Windows), process id (POSIX)
};

}  // namespace corvane::testing
