#pragma once
// The tunnel engine's two children (xray.exe and tun2socks.exe): start, validate,
// capture, stop. The tunnel session owns one of these and keeps the paths in it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/process/child_process.h"
#include "core/process/output_readers.h"

namespace corvane {

// Starts one reader running pump(end, stream). It may throw, as std::thread does when no
// thread can be made; the start that asked for it then fails cleanly.
using OutputReaderStart = std::function<void(OutputPump pump, PipeEnd end, const std::string& stream)>;

// Configuration paths and arguments are UTF-8 texts (Utf8Path of a path): command lines are
// built from them and from the wide paths below, and reach Windows as UTF-16.
class TunnelChildren {
 public:
  std::filesystem::path xrayPath;
  std::filesystem::path tun2socksPath;
  std::unique_ptr<ChildProcess> xrayProcess;
  std::unique_ptr<ChildProcess> tun2socksProcess;
  // How output readers are started; empty: a thread owned by `readers` (tests replace it).
  OutputReaderStart startReader;
  // The children's output readers, joined (bounded) by StopChildren.
  OutputReaders readers;
  // Records a started child (its id and program) while it is still held, before it runs any of
  // its program; empty: nothing is recorded.
  std::function<void(std::uint32_t pid, const std::filesystem::path& image)> recordChild;

  // "<xray>" -config "<config>", output pumped by two detached readers. False, with the
  // child terminated, when it cannot be started or its readers cannot.
  bool StartXray(const std::string& configPath);
  // "<tun2socks>" -device tun://Corvane -proxy socks5://127.0.0.1:<port> -loglevel info
  bool StartTun2Socks(std::uint16_t socksPort);
  // "<xray>" run -test -config "<config>"; waits without a limit (StopChildren ends it);
  // true for exit code 0.
  bool ValidateXrayConfig(const std::string& configPath) const;
  // "<xray>" <arguments> with both streams in one pipe, read until Xray has ended and its
  // output is read (a copy of the write end held elsewhere does not keep it waiting).
  bool RunXrayCapture(const std::string& arguments, std::string& output) const;
  // The same, bounded: past `timeoutMs` the child is killed and what it printed so far counts.
  bool RunXrayCapture(const std::string& arguments, std::string& output, std::uint32_t timeoutMs) const;
  // tun2socks first, then Xray, each with its tree, and a validation still running; then waits
  // for their output readers. Only what this record started is ended, never a process found
  // by its name.
  void StopChildren();

 private:
  bool StartHeld(LaunchSpec& launch, ChildProcess& child, const std::filesystem::path& image, unsigned long& error);

  mutable std::mutex validationLock_;
  mutable ChildProcess* validation_ = nullptr;  // the validation being waited for
};

}  // namespace corvane
