/*
 * Runs xray.exe as a hidden child in its own folder with the given API arguments, polls its output
 * pipe until the child exits or limitMs passes, and returns what was collected. QueryStats and
 * QueryVersion build their arguments on RunXrayApiCommand and read its output, so both need owner
 * set to find the executable.
 */
#include "core/stats/xray_api_client.h"

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/assets/path_text.h"
#include "core/process/child_process.h"
#include "core/process/command_line.h"
#include "core/proxy/xray_runner.h"
#include "core/stats/stats_parsers.h"

namespace corvane {

namespace {

constexpr std::size_t kReadPiece = 4095;
// After terminating a timed-out command, so it does not linger.
constexpr std::uint32_t kTerminateWaitMs = 500;

// Takes only what is already waiting in the pipe, and a read of 0 ends it even if Available still
// reports bytes.
void ReadWaiting(PipeEnd& pipe, std::string& collected) {
  char buffer[kReadPiece];
  while (pipe.Available() > 0) {
    const std::size_t n = pipe.Read(buffer, sizeof buffer);
    if (n == 0) break;
    collected.append(buffer, n);
  }
}

}  // namespace

bool XrayApiClient::RunXrayApiCommand(const std::string& arguments, std::string& output) const {
  // Without an owner or an existing xray.exe, nothing is launched and output is left as it was.
  if (!owner) return false;
  const std::filesystem::path xray = owner->XrayPath();
  std::error_code ec;
  if (xray.empty() || !std::filesystem::exists(xray, ec)) return false;

  LaunchSpec launch;
  launch.commandLine = XrayCaptureCommandLine(NarrowPath(xray), arguments);
  launch.workingDir = NarrowPath(xray.parent_path());
  launch.output = ChildOutput::kSharedPipe;
  launch.hideWindow = true;
  launch.noWindow = false;  // no creation flags
  ChildProcess child;
  unsigned long error = 0;
  if (!LaunchChild(launch, child, error)) return false;
  PipeEnd pipe = child.TakeStdout();

  std::string collected;
  const auto start = std::chrono::steady_clock::now();
  char buffer[kReadPiece];
  for (;;) {
    // A time-out still counts as a run: the loop breaks and the partial output is returned with
    // true.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
      std::cerr << "RunXrayApiCommand: Timeout waiting for command: " << arguments << std::endl;
      child.TerminateAndWait(1, kTerminateWaitMs);
      break;
    }
    if (pipe.Available() > 0) {
      const std::size_t n = pipe.Read(buffer, sizeof buffer);
      if (n > 0) {
        collected.append(buffer, n);
        // More may be waiting, so the pipe is read again before the liveness check or the 50 ms
        // sleep.
        continue;
      }
    }
    if (!child.IsAlive()) {
      // The child may have written its last bytes between the read above and its exit.
      ReadWaiting(pipe, collected);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child.Release();
  output = std::move(collected);
  return true;
}

bool XrayApiClient::QueryStats(std::map<std::string, std::int64_t>& counters) const {
  std::string output;
  if (!RunXrayApiCommand("api statsquery -s " + host + ":" + std::to_string(port) + " -pattern \"\"", output))
    return false;
  // An error message (the API did not answer) or an answer cut off is no reading.
  if (!IsStatsAnswer(output)) return false;
  counters = ParseStatsQueryLines(output);
  return true;
}

std::string XrayApiClient::QueryVersion() const {
  if (!owner) return {};
  std::string output;
  if (!RunXrayApiCommand("version", output)) return {};
  return output.substr(0, output.find('\n'));
}

}  // namespace corvane
