#include "core/log/tunnel_log.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>

#include "core/log/log_file.h"
#include "core/os/folders.h"

namespace corvane {
namespace log {

std::filesystem::path LogFolder() { return os::ProgramDataDir() / "Corvane" / "logs"; }
std::filesystem::path CurrentLogPath() { return LogFolder() / "tunnel.log"; }
std::filesystem::path OldLogPath() { return LogFolder() / "tunnel.log.old"; }

std::string FormatTimestamp(std::int64_t secondsSinceEpoch) {
  const std::tm local = detail::LocalTime(static_cast<std::time_t>(secondsSinceEpoch));
  char buffer[32] = {};
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

namespace {
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

}  // namespace log

void TunnelLog(const std::string& message) {
  std::lock_guard<std::mutex> lock(log::LogMutex());
  std::error_code ec;
  const auto folder = log::LogFolder();
  std::filesystem::create_directory(folder.parent_path(), ec);
  std::filesystem::create_directory(folder, ec);

  const auto current = log::CurrentLogPath();
  const auto size = std::filesystem::file_size(current, ec);
  if (!ec && size > log::kRotateAboveBytes) {
    const auto old = log::OldLogPath();
    std::filesystem::remove(old, ec);
    log::detail::RenameNoReplace(current, old);
  }

  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = log::FormatTimestamp(now.time_since_epoch().count());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  log::detail::AppendShared(current, line);
}

void LogMessage(const std::string& message) {
  const std::string text = "[Tessarine] " + message;
  std::cout << text << std::endl;
  log::detail::DebugOutput(text + "\n");
  TunnelLog("[plugin] " + message);
}

}  // namespace corvane
