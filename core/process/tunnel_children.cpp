#include "core/process/tunnel_children.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/assets/path_text.h"
#include "core/process/command_line.h"
#include "core/process/output_pump.h"

namespace corvane {

namespace {

// Hands each read end still in the record to a reader; the reader owns it now.
// No exception leaves here: when a reader cannot be started the child is terminated (a
// reader already running then sees end of file) and the start fails.
bool StartReaders(const OutputReaderStart& start, OutputReaders& readers, ChildProcess& child,
                  OutputPump pump) noexcept {
  try {
    const OutputReaderStart& run =
        start ? start : OutputReaderStart([&readers](OutputPump p, PipeEnd end, const std::string& stream) {
          readers.Start(p, std::move(end), stream);
        });
    PipeEnd out = child.TakeStdout();
    if (out.valid()) run(pump, std::move(out), "stdout");
    PipeEnd err = child.TakeStderr();
    if (err.valid()) run(pump, std::move(err), "stderr");
    return true;
  } catch (...) {
    child.Terminate();
    return false;
  }
}

void AppendChunk(std::string& text, const char* buffer, std::size_t n) {
  const void* zero = std::memchr(buffer, '\0', n);
  text.append(buffer, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : n);
}

// The child's output until end of file, or until the child has ended and what it wrote is
// read: a process started elsewhere with inheritance on may hold a copy of the write end
// for as long as it runs, and must not keep the capture open.
std::string ReadUntilChildEnds(PipeEnd& pipe, ChildProcess& child) {
  std::string text;
  char buffer[4096];
  auto pause = std::chrono::microseconds(250);
  bool ended = false;
  for (;;) {
    std::size_t waiting = 0;
    const PipeEnd::State state = pipe.Poll(waiting);
    if (state == PipeEnd::State::kClosed) break;
    if (state == PipeEnd::State::kData) {
      const std::size_t n = pipe.Read(buffer, std::min(waiting, sizeof buffer - 1));
      if (n == 0) break;
      AppendChunk(text, buffer, n);
      pause = std::chrono::microseconds(250);
      continue;
    }
    // Empty. Once the child has ended, everything it wrote is already in the pipe.
    if (ended) break;
    if (!child.IsAlive()) {
      ended = true;
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return text;
}

}  // namespace

bool TunnelChildren::StartHeld(LaunchSpec& launch, ChildProcess& child, const std::filesystem::path& image,
                               unsigned long& error) {
  launch.held = true;
  if (!LaunchChild(launch, child, error)) return false;
  // Its id is on disk before it runs, so a kill of this process at any moment leaves no child
  // that recovery does not know of.
  if (recordChild) {
    try {
      recordChild(child.Pid(), image);
    } catch (...) {
      child.Terminate();
      return false;
    }
  }
  return child.Resume(error);
}

bool TunnelChildren::StartXray(const std::string& configPath) {
  xrayProcess = std::make_unique<ChildProcess>();
  LaunchSpec launch;
  launch.commandLine = XrayRunCommandLine(Utf8Path(xrayPath), configPath);
  launch.workingDir = Utf8Path(xrayPath.parent_path());
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailure = "VPN Service: Failed to create Xray stdout pipe";
  launch.stderrPipeFailure = "VPN Service: Failed to create Xray stderr pipe";
  unsigned long error = 0;
  if (!StartHeld(launch, *xrayProcess, xrayPath, error)) return false;
  return StartReaders(startReader, readers, *xrayProcess, PumpXrayOutput);
}

bool TunnelChildren::StartTun2Socks(std::uint16_t socksPort) {
  tun2socksProcess = std::make_unique<ChildProcess>();
  LaunchSpec launch;
  launch.commandLine = Tun2SocksCommandLine(Utf8Path(tun2socksPath), socksPort);
  std::cerr << "VPN Service: Starting Tun2Socks with command: " << launch.commandLine << std::endl;
  launch.workingDir = Utf8Path(tun2socksPath.parent_path());
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailure = "VPN Service: Failed to create stdout pipe";
  launch.stderrPipeFailure = "VPN Service: Failed to create stderr pipe";
  unsigned long error = 0;
  if (!StartHeld(launch, *tun2socksProcess, tun2socksPath, error)) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << error << std::endl;
    std::cerr << "VPN Service: Make sure the application is running as Administrator!" << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << tun2socksProcess->Pid() << ")"
            << std::endl;
  return StartReaders(startReader, readers, *tun2socksProcess, PumpTun2SocksOutput);
}

bool TunnelChildren::ValidateXrayConfig(const std::string& configPath) const {
  if (xrayPath.empty()) return false;
  LaunchSpec launch;
  launch.commandLine = XrayTestCommandLine(Utf8Path(xrayPath), configPath);
  launch.workingDir = Utf8Path(xrayPath.parent_path());
  launch.output = ChildOutput::kDiscard;
  ChildProcess child;
  unsigned long error = 0;
  if (!LaunchChild(launch, child, error)) {
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(validationLock_);
    validation_ = &child;
  }
  // Polled under the lock, so StopChildren ends it only while its id is still ours.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(validationLock_);
      if (!child.IsAlive()) {
        validation_ = nullptr;
        break;
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  const std::uint32_t code = child.WaitForExit();
  if (code == 0) return true;
  std::cerr << "VPN Service: Xray config validation failed (exit " << code << ")" << std::endl;
  return false;
}

bool TunnelChildren::RunXrayCapture(const std::string& arguments, std::string& output) const {
  if (xrayPath.empty()) return false;
  LaunchSpec launch;
  launch.commandLine = XrayCaptureCommandLine(Utf8Path(xrayPath), arguments);
  launch.output = ChildOutput::kSharedPipe;
  ChildProcess child;
  unsigned long error = 0;
  if (!LaunchChild(launch, child, error)) return false;
  PipeEnd pipe = child.TakeStdout();
  std::string text = ReadUntilChildEnds(pipe, child);
  pipe.Close();
  // No kill: the child has ended, or has closed its output and is ending.
  child.Release();
  output = std::move(text);
  return true;
}

bool TunnelChildren::RunXrayCapture(const std::string& arguments, std::string& output,
                                    std::uint32_t timeoutMs) const {
  if (xrayPath.empty()) return false;
  LaunchSpec launch;
  launch.commandLine = XrayCaptureCommandLine(NarrowPath(xrayPath), arguments);
  launch.output = ChildOutput::kSharedPipe;
  ChildProcess child;
  unsigned long error = 0;
  if (!LaunchChild(launch, child, error)) return false;
  PipeEnd pipe = child.TakeStdout();
  std::string text;
  char buffer[4096];
  auto readWaiting = [&](std::size_t waiting) {
    const std::size_t n = pipe.Read(buffer, std::min(waiting, sizeof buffer - 1));
    const void* zero = std::memchr(buffer, '\0', n);
    text.append(buffer, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : n);
    return n != 0;
  };
  // Polled rather than read to end of file: a query that never ends (or a grandchild holding
  // the pipe) must not hold the caller past the limit.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
      std::cerr << "RunXrayCapture: Timeout waiting for command: " << arguments << std::endl;
      child.Terminate();
      break;
    }
    if (const std::size_t waiting = pipe.Available()) {
      if (readWaiting(waiting)) continue;
      break;
    }
    if (!child.IsAlive()) {
      while (const std::size_t waiting = pipe.Available())
        if (!readWaiting(waiting)) break;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pipe.Close();
  child.Release();
  output = std::move(text);
  return true;
}

void TunnelChildren::StopChildren() {
  if (tun2socksProcess) {
    tun2socksProcess->Terminate();
    tun2socksProcess.reset();
  }
  if (xrayProcess) {
    xrayProcess->Terminate();
    xrayProcess.reset();
  }
  {
    std::lock_guard<std::mutex> lock(validationLock_);
    if (validation_) validation_->Terminate();
  }
  // None of their output is read after the stop: the engine (or the library) may go next.
  readers.JoinAll();
}

}  // namespace corvane
