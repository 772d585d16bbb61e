#pragma once
// The record of one started child program and the one way children are started.
// Dropping a record kills its process.
#include <cstdint>
#include <string>

#include "core/process/pipe_end.h"

namespace corvane {

class ChildProcess;

// Where the child's standard output and standard error go.
enum class ChildOutput {
  kDiscard,        // not redirected (no console: nothing is seen)
  kSeparatePipes,  // one pipe each; a pipe that cannot be made falls back to our own stream
  kSharedPipe,     // one pipe for both; no standard input
};

struct LaunchSpec {
  // UTF-8 texts on both targets (build them from paths with Utf8Path); Windows quoting.
  std::string commandLine;
  std::string workingDir;  // empty: the caller's current directory
  ChildOutput output = ChildOutput::kDiscard;
  bool hideWindow = true;        // STARTF_USESHOWWINDOW with SW_HIDE
  bool noWindow = true;          // CREATE_NO_WINDOW
  bool newProcessGroup = false;  // CREATE_NEW_PROCESS_GROUP
  // Created but held before it runs any of its program until Resume, so its id can be
  // recorded first. A held child whose record is dropped, or whose parent ends, never runs
  // (POSIX: it leaves before exec; Windows: suspended in a job that ends with our handle).
  // Implies a group of its own (POSIX) or a job (Windows), so ending it ends its tree.
  bool held = false;
  // Lines written to standard error when a pipe of kSeparatePipes cannot be created.
  std::string stdoutPipeFailure;
  std::string stderrPipeFailure;
};

// Starts the child into `child` (which must be empty). The child inherits its standard
// handles and nothing else. On failure `error` holds the system error code and every
// pipe handle is closed.
bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error);

class ChildProcess {
 public:
  static constexpr std::intptr_t kNoHandle = 0;
  static constexpr std::uint32_t kStillActive = 259;

  ChildProcess() noexcept = default;
  ~ChildProcess() { Terminate(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Lets a held child run. False, with the system error code, when it cannot: the child is
  // then ended (POSIX: its program could not be executed).
  bool Resume(unsigned long& error) noexcept;
  // Kills the process (exit code 0) without waiting, closes its handles and any read ends.
  // A child with a group or job of its own is ended with its whole tree.
  void Terminate() noexcept;
  // Kills the process with the given exit code, waits up to waitMs for it to end, then
  // closes its handles and any read ends.
  void TerminateAndWait(std::uint32_t exitCode, std::uint32_t waitMs) noexcept;
  // True while the process's exit code reads STILL_ACTIVE.
  bool IsAlive();
  bool HasProcess() const noexcept { return process_ != kNoHandle; }
  std::uint32_t Pid() const noexcept { return pid_; }
  // Waits without a limit; the exit code, or 1 when it cannot be read.
  std::uint32_t WaitForExit();
  // Lets go of a child that has closed its output, without killing it: the handles
  // are closed (the stand-in target collects its exit status instead).
  void Release() noexcept;

  // The read ends until a reader takes them.
  PipeEnd TakeStdout() noexcept { return std::move(stdout_); }
  PipeEnd TakeStderr() noexcept { return std::move(stderr_); }

 private:
  friend bool LaunchChild(const LaunchSpec& launch, ChildProcess& child, unsigned long& error);

  void Swap(ChildProcess& other) noexcept;

  std::intptr_t process_ = kNoHandle;  // process handle (Windows), process id (POSIX)
  std::intptr_t thread_ = kNoHandle;   // primary thread handle (Windows only)
  std::uint32_t pid_ = 0;
  bool reaped_ = false;                // POSIX: the exit status has been collected
  std::uint32_t exitCode_ = 1;
  PipeEnd stdout_;
  PipeEnd stderr_;
  std::intptr_t job_ = kNoHandle;  // Windows: the job of a held child
  bool held_ = false;              // Windows: created suspended, not yet resumed
  bool ownGroup_ = false;          // POSIX: leads a process group of its own
  PipeEnd hold_;                   // POSIX: a held child runs once a byte arrives here
  PipeEnd execStatus_;             // POSIX: an exec failure's errno, else end of file
};

}  // namespace corvane
