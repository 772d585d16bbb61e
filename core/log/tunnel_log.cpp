#include "core/log/tunnel_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <system_error>

#include "core/log/log_file.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"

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
// Never destroyed: detached output readers may still log while the process exits. Built in
// static storage rather than on the heap, so an unloaded library leaves nothing behind.
std::mutex& LogMutex() {
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  static std::mutex* mutex = new (storage) std::mutex;
  return *mutex;
}
}  // namespace

}  // namespace log

void TunnelLog(const std::string& message) {
  std::lock_guard<std::mutex> lock(log::LogMutex());
  std::error_code ec;
  const auto folder = log::LogFolder();
  // Users may read the log but not prepare its folders; links are refused. Checked once per
  // folder, and again whenever an append fails.
  // Plain characters, never destroyed: engines still log from static destructors at exit or
  // unload. A folder name too long for it is simply checked every time.
  static char checkedFolder[1024] = {};
  const std::string folderText = folder.string();
  const auto ensureFolders = [&] {
    const bool ok = os::EnsureSecureFolder(folder.parent_path(), os::FolderAccess::kReadableByUsers, nullptr) &&
                    os::EnsureSecureFolder(folder, os::FolderAccess::kReadableByUsers, nullptr);
    checkedFolder[0] = '\0';
    if (ok && folderText.size() < sizeof checkedFolder) {
      std::copy(folderText.begin(), folderText.end(), checkedFolder);
      checkedFolder[folderText.size()] = '\0';
    }
    return ok;
  };
  if (folderText != checkedFolder && !ensureFolders()) return;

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
  if (!log::detail::AppendShared(current, line) && ensureFolders()) log::detail::AppendShared(current, line);
}

void LogMessage(const std::string& message) {
  const std::string text = "[Tessarine] " + message;
  std::cout << text << std::endl;
  log::detail::DebugOutput(text + "\n");
  TunnelLog("[plugin] " + message);
}

}  // namespace corvane
