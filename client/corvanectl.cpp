// A command-line client of the tunnel service: what a user or an administrator runs to
// check and drive it. Exit code 0 on success, 1 on failure, 2 on a usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/corvanectl_os.h"
#include "client/vpn_ipc_client.h"
#include "ipc/protocol.h"

namespace {

using corvane::ipc::StatusPayload;
using corvane::ipc::VpnIpcClient;

int Usage() {
  std::cerr << "usage: corvanectl ping | status | stop | start CONFIG.json [--proxy-only] | watch [--count N]"
            << std::endl;
  return 2;
}

int Fail(const std::string& error) {
  std::cerr << "corvanectl: " << (error.empty() ? std::string("request failed") : error) << std::endl;
  return 1;
}

std::string StatusText(const StatusPayload& s) {
  return "running=" + std::string(s.running ? "1" : "0") + " tunnel=" + (s.tunnel ? "1" : "0") +
         " up=" + std::to_string(s.up) + " down=" + std::to_string(s.down);
}

// The start payload is "0" or "1", a line feed and the configuration, in one frame.
constexpr std::uint64_t kMaxConfigBytes = corvane::ipc::kMaxFrameBytes - 2;

// Reads the configuration before anything is sent; false with the message to show.
bool ReadConfig(const std::string& path, std::string& text, std::string& error) {
  std::uint64_t size = 0;
  switch (corvane::ctl::ReadConfigFile(path, kMaxConfigBytes, text, size, error)) {
    case corvane::ctl::ReadOutcome::kRead:
      return true;
    case corvane::ctl::ReadOutcome::kTooLarge:
      error = "configuration too large (" + std::to_string(size) + " bytes, at most " +
              std::to_string(kMaxConfigBytes) + ")";
      return false;
    case corvane::ctl::ReadOutcome::kFailed:
      break;
  }
  return false;
}

// A whole number from 1 to 2147483647 in decimal digits only; nothing otherwise.
std::optional<long> PositiveCount(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 2147483647LL) return std::nullopt;
  return static_cast<long>(value);
}

// A byte rate for people: B/s, KiB/s, MiB/s.
std::string Rate(std::int64_t bytesPerSecond) {
  char text[32];
  if (bytesPerSecond < 1024)
    std::snprintf(text, sizeof text, "%lld B/s", static_cast<long long>(bytesPerSecond));
  else if (bytesPerSecond < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB/s", static_cast<double>(bytesPerSecond) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  return text;
}

int Watch(long count) {
  StatusPayload previous;
  bool havePrevious = false;
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; count < 0 || i < count; ++i) {
    if (i > 0) {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
    StatusPayload now;
    std::string error;
    if (!VpnIpcClient::QueryStatus(&now, &error)) {
      std::cout << "unreachable: " << (error.empty() ? "malformed status" : error) << std::endl;
      havePrevious = false;
      continue;
    }
    std::string line = StatusText(now);
    // Counters belong to one Xray process; a drop means a new session, not negative traffic.
    if (havePrevious && now.up >= previous.up && now.down >= previous.down)
      line += " up_rate=" + Rate(now.up - previous.up) + " down_rate=" + Rate(now.down - previous.down);
    std::cout << line << std::endl;
    previous = now;
    havePrevious = true;
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  const std::size_t argc = args.size();
  if (argc < 2) return Usage();
  const std::string& command = args[1];
  std::string error;
  if (command == "ping" && argc == 2) {
    if (!VpnIpcClient::Ping(&error)) return Fail(error);
    std::cout << "OK" << std::endl;
    return 0;
  }
  if (command == "status" && argc == 2) {
    StatusPayload status;
    if (!VpnIpcClient::QueryStatus(&status, &error)) return Fail(error);
    std::cout << StatusText(status) << std::endl;
    return 0;
  }
  if (command == "stop" && argc == 2) {
    if (!VpnIpcClient::Stop(&error)) return Fail(error);
    std::cout << "OK" << std::endl;
    return 0;
  }
  if (command == "start" && (argc == 3 || (argc == 4 && args[3] == "--proxy-only"))) {
    std::string config;
    if (!ReadConfig(args[2], config, error)) return Fail(error);
    const bool proxyOnly = argc == 4;
    // The installed service is started (or repaired) first; a console-mode server is used as it is.
    const bool ok = VpnIpcClient::IsServiceInstalled() ? VpnIpcClient::StartWithEnsure(config, proxyOnly, &error)
                                                       : VpnIpcClient::Start(config, proxyOnly, &error);
    if (!ok) return Fail(error);
    std::cout << "OK" << std::endl;
    return 0;
  }
  if (command == "watch" && argc == 2) return Watch(-1);
  if (command == "watch" && argc == 4 && args[2] == "--count") {
    const auto count = PositiveCount(args[3]);
    if (!count) {
      std::cerr << "corvanectl: --count needs a whole number from 1 to 2147483647, not \"" << args[3] << "\""
                << std::endl;
      return Usage();
    }
    return Watch(*count);
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(corvane::ctl::CommandLineWords(argc, argv)); }
