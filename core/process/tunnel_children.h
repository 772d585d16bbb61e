#pragma once
// The tunnel engine's two children (xray.exe and tun2socks.exe): start, validate,
// capture, stop. The tunnel session owns one of these and keeps the paths in it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/process/child_process.h"

namespace corvane {

class TunnelChildren {
 public:
  std::filesystem::path xrayPath;
  std::filesystem::path tun2socksPath;
  std::unique_ptr<ChildProcess> xrayProcess;
  std::unique_ptr<ChildProcess> tun2socksProcess;

  // "<xray>" -config "<config>", output pumped by two detached readers.
  bool StartXray(const std::string& configPath);
  // "<tun2socks>" -device tun://Corvane -proxy socks5://127.0.0.1:<port> -loglevel info
  bool StartTun2Socks(std::uint16_t socksPort);
  // "<xray>" run -test -config "<config>"; waits without a limit; true for exit code 0.
  bool ValidateXrayConfig(const std::string& configPath) const;
  // "<xray>" <arguments> with both streams in one pipe, read to end of file.
  bool RunXrayCapture(const std::string& arguments, std::string& output) const;
  // The same, bounded: past `timeoutMs` the child is killed and what it printed so far counts.
  bool RunXrayCapture(const std::string& arguments, std::string& output, std::uint32_t timeoutMs) const;
  // tun2socks first, then Xray.
  void StopChildren();
};

// Ends every tun2socks.exe and xray.exe on the machine through taskkill.
void KillStaleProcesses();

}  // namespace corvane
