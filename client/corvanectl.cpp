// A command-line client of the tunnel service: what a user or an administrator runs to
// check and drive it. Exit code 0 on success, 1 on failure, 2 on a usage error.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "client/vpn_ipc_client.h"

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

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool ok = !std::ferror(file);
  if (!ok) error = path + ": " + std::strerror(errno);
  std::fclose(file);
  return ok;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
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
  if (command == "start" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--proxy-only") == 0))) {
    std::string config;
    if (!ReadWholeFile(argv[2], config, error)) return Fail(error);
    const bool proxyOnly = argc == 4;
    // The installed service is started (or repaired) first; a console-mode server is used as it is.
    const bool ok = VpnIpcClient::IsServiceInstalled() ? VpnIpcClient::StartWithEnsure(config, proxyOnly, &error)
                                                       : VpnIpcClient::Start(config, proxyOnly, &error);
    if (!ok) return Fail(error);
    std::cout << "OK" << std::endl;
    return 0;
  }
  if (command == "watch" && (argc == 2 || (argc == 4 && std::strcmp(argv[2], "--count") == 0))) {
    const long count = argc == 4 ? std::strtol(argv[3], nullptr, 10) : -1;
    return Watch(count);
  }
  return Usage();
}
