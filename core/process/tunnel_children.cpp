#include "core/process/tunnel_children.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/assets/path_text.h"
#include "core/process/command_line.h"
#include "core/process/hidden_command.h"
#include "core/process/output_pump.h"

namespace corvane {

namespace {

using Pump = void (*)(PipeEnd, const std::string&);

// Hands each read end still in the record to a detached reader; the reader owns it now.
void StartReaders(ChildProcess& child, Pump pump) {
  PipeEnd out = child.TakeStdout();
  if (out.valid()) std::thread(pump, std::move(out), std::string("stdout")).detach();
  PipeEnd err = child.TakeStderr();
  if (err.valid()) std::thread(pump, std::move(err), std::string("stderr")).detach();
}

}  // namespace

bool TunnelChildren::StartXray(const std::string& configPath) {
  xrayProcess = std::make_unique<ChildProcess>();
  LaunchSpec launch;
  launch.commandLine = XrayRunCommandLine(NarrowPath(xrayPath), configPath);
  launch.workingDir = NarrowPath(xrayPath.parent_path());
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailure = "VPN Service: Failed to create Xray stdout pipe";
  launch.stderrPipeFailure = "VPN Service: Failed to create Xray stderr pipe";
  unsigned long error = 0;
  if (!LaunchChild(launch, *xrayProcess, error)) return false;
  StartReaders(*xrayProcess, PumpXrayOutput);
  return true;
}

bool TunnelChildren::StartTun2Socks(std::uint16_t socksPort) {
  tun2socksProcess = std::make_unique<ChildProcess>();
  LaunchSpec launch;
  launch.commandLine = Tun2SocksCommandLine(NarrowPath(tun2socksPath), socksPort);
  std::cerr << "VPN Service: Starting Tun2Socks with command: " << launch.commandLine << std::endl;
  launch.workingDir = NarrowPath(tun2socksPath.parent_path());
  launch.output = ChildOutput::kSeparatePipes;
  launch.stdoutPipeFailure = "VPN Service: Failed to create stdout pipe";
  launch.stderrPipeFailure = "VPN Service: Failed to create stderr pipe";
  unsigned long error = 0;
  if (!LaunchChild(launch, *tun2socksProcess, error)) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << error << std::endl;
    std::cerr << "VPN Service: Make sure the application is running as Administrator!" << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << tun2socksProcess->Pid() << ")"
            << std::endl;
  StartReaders(*tun2socksProcess, PumpTun2SocksOutput);
  return true;
}

bool TunnelChildren::ValidateXrayConfig(const std::string& configPath) const {
  if (xrayPath.empty()) return false;
  LaunchSpec launch;
  launch.commandLine = XrayTestCommandLine(NarrowPath(xrayPath), configPath);
  launch.workingDir = NarrowPath(xrayPath.parent_path());
  launch.output = ChildOutput::kDiscard;
  ChildProcess child;
  unsigned long error = 0;
  if (!LaunchChild(launch, child, error)) {
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return false;
  }
  const std::uint32_t code = child.WaitForExit();
  if (code == 0) return true;
  std::cerr << "VPN Service: Xray config validation failed (exit " << code << ")" << std::endl;
  return false;
}

bool TunnelChildren::RunXrayCapture(const std::string& arguments, std::string& output) const {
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
  for (;;) {
    const std::size_t n = pipe.Read(buffer, sizeof buffer - 1);
    if (n == 0) break;
    const void* zero = std::memchr(buffer, '\0', n);
    text.append(buffer, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : n);
  }
  pipe.Close();
  // No wait and no kill: the child has closed its output and is ending.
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
}

void KillStaleProcesses() {
  RunHiddenCommand("taskkill /F /IM tun2socks.exe /T", 15000, true);
  RunHiddenCommand("taskkill /F /IM xray.exe /T", 15000, true);
}

}  // namespace corvane
