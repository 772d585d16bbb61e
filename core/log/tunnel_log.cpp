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
std::filesystem::path UserLogFolder() {
  const auto local = os::LocalAppDataDir();
  return local ? *local / "Corvane" / "logs" : std::filesystem::path();
}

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

namespace {

// The machine log's folders. Only a process whose folders belong to the machine (the service,
// an elevated one) creates them or takes them over; any other uses them only as they are, so
// the first user to open the app never owns "<ProgramData>\Corvane".
bool MachineFolderReady(const std::filesystem::path& folder) {
  if (os::CreatesMachineFolders())
    return os::EnsureSecureFolder(folder.parent_path(), os::FolderAccess::kReadableByUsers, nullptr) &&
           os::EnsureSecureFolder(folder, os::FolderAccess::kReadableByUsers, nullptr);
  return os::IsSecureFolder(folder.parent_path(), nullptr) && os::IsSecureFolder(folder, nullptr);
}

bool UserFolderReady(const std::filesystem::path& folder) {
  return !folder.empty() && os::EnsureSecureFolder(folder.parent_path(), os::FolderAccess::kPrivate, nullptr) &&
         os::EnsureSecureFolder(folder, os::FolderAccess::kPrivate, nullptr);
}

// Rotates the folder's log when it is over the threshold, then appends the line.
bool AppendIn(const std::filesystem::path& folder, const std::string& line) {
  std::error_code ec;
  const auto current = folder / "tunnel.log";
  const auto size = std::filesystem::file_size(current, ec);
  if (!ec && size > log::kRotateAboveBytes) {
    const auto old = folder / "tunnel.log.old";
    os::RemoveFileNoFollow(old, nullptr);
    log::detail::RenameNoReplace(current, old);
  }
  return log::detail::AppendShared(current, line);
}

}  // namespace

void TunnelLog(const std::string& message) {
  std::lock_guard<std::mutex> lock(log::LogMutex());
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = log::FormatTimestamp(now.time_since_epoch().count());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';

  // The machine folder, once it took a line, is used as it is; the folders are checked again
  // only when an append there fails. A process on its own folder tries the machine folder
  // first every time, so it moves there once it may. Plain characters, never destroyed:
  // engines still log from static destructors at exit or unload.
  static char usedFolder[1024] = {};
  const auto machine = log::LogFolder();
  const std::string machineText = machine.u8string();
  if (machineText == usedFolder && AppendIn(machine, line)) return;
  usedFolder[0] = '\0';
  if (MachineFolderReady(machine) && AppendIn(machine, line)) {
    if (machineText.size() < sizeof usedFolder)
      std::copy(machineText.c_str(), machineText.c_str() + machineText.size() + 1, usedFolder);
    return;
  }
  // A user who may not write the machine log keeps one of their own.
  const auto own = log::UserLogFolder();
  if (UserFolderReady(own)) AppendIn(own, line);
}

void LogMessage(const std::string& message) {
  const std::string text = "[Tessarine] " + message;
  std::cout << text << std::endl;
  log::detail::DebugOutput(text + "\n");
  TunnelLog("[plugin] " + message);
}

}  // namespace corvane
