#pragma once
// The service program started in console mode as a real child, with its standard input
// held by the test (Enter stops it) and its output collected in a file.
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::testing {

// A built program named by an environment variable, in this platform's path form.
std::filesystem::path BuiltProgram(const char* variable);

class ServiceProcess {
 public:
  // Starts `program --console` in `workingDir` (empty: ours); the output goes to `outputFile`.
  ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& outputFile,
                 const std::filesystem::path& workingDir = {});
  ~ServiceProcess();  // presses Enter and waits; kills after a while
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const;
  unsigned long pid() const;
  void PressEnter();
  // Waits up to timeoutMs; true with the exit code once the process has ended.
  bool WaitForExit(unsigned long timeoutMs, int& exitCode);
  void Kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `program args` (words split at spaces) to its end with empty input; the exit code,
// or -1 when it did not end in time. Output and errors go to `outputFile` when given.
int RunProgram(const std::filesystem::path& program, const std::string& args, unsigned long timeoutMs,
               const std::filesystem::path& outputFile = {});

}  // namespace corvane::testing
