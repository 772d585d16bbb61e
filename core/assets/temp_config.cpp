#include "core/assets/temp_config.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "core/assets/path_text.h"
#include "core/os/folders.h"
#include "core/os/secure_files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct ConfigKind {
  const char* subFolder;
  const char* prefix;
};
constexpr ConfigKind kTunnelConfig{"tessarine_vpn", "vpn_config_"};
constexpr ConfigKind kProxyConfig{"tessarine", "xray_config_"};

bool DigitsOnly(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsNameOf(const ConfigKind& kind, const fs::path& file) {
  if (Utf8Path(file.parent_path().filename()) != kind.subFolder) return false;
  const std::string name = Utf8Path(file.filename());
  const std::string prefix = kind.prefix, json = ".json";
  if (name.size() <= prefix.size() + json.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - json.size(), json.size(), json) != 0)
    return false;
  return DigitsOnly(name.substr(prefix.size(), name.size() - prefix.size() - json.size()));
}

// The sub-folder below TempConfigRoot(), created as needed. The service's root is a private
// folder under "<ProgramData>\Corvane", so no other account can prepare or swap what Xray reads.
bool PrepareFolder(const char* subFolder, fs::path& folder, std::error_code& ec) {
  const fs::path root = assets::TempConfigRoot();
  os::OsError error;
  const auto fail = [&] {
    ec = std::error_code(static_cast<int>(error.code), std::system_category());
    return false;
  };
  if (os::IsServiceProcess()) {
    if (!os::EnsureSecureFolder(root.parent_path(), os::FolderAccess::kReadableByUsers, &error) ||
        !os::EnsureSecureFolder(root, os::FolderAccess::kPrivate, &error))
      return fail();
  } else if (!fs::is_directory(root, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  folder = root / subFolder;
  // Private to this account; a link or reparse point planted under the name is refused.
  if (!os::EnsureSecureFolder(folder, os::FolderAccess::kPrivate, &error)) return fail();
  return true;
}

bool WriteConfig(const std::string& text, fs::path& path, const ConfigKind& kind, bool reportFolderError,
                 const BeforeConfigWrite& beforeWrite) {
  fs::path folder;
  std::error_code ec;
  if (!PrepareFolder(kind.subFolder, folder, ec)) {
    if (reportFolderError) std::cerr << "Error writing config file: " << ec.message() << std::endl;
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  path = folder / assets::ConfigFileName(kind.prefix, static_cast<std::int64_t>(now));
  if (beforeWrite) beforeWrite(path);
  // Always a new file: never written through an existing file or link of that name. A name
  // taken within the same millisecond is removed (the link itself, not what it points to)
  // and created anew, so the later write replaces the earlier one.
  if (os::WriteNewFile(path, text, nullptr)) return true;
  return os::RemoveFileNoFollow(path, nullptr) && os::WriteNewFile(path, text, nullptr);
}

}  // namespace

bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path) {
  return WriteConfig(text, path, kTunnelConfig, false, {});
}

bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path, const BeforeConfigWrite& beforeWrite) {
  return WriteConfig(text, path, kTunnelConfig, false, beforeWrite);
}

bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path) {
  return WriteConfig(text, path, kProxyConfig, true, {});
}

bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path, const BeforeConfigWrite& beforeWrite) {
  return WriteConfig(text, path, kProxyConfig, true, beforeWrite);
}

void RemoveTempConfig(const std::filesystem::path& path) {
  // The name itself: a link there goes, what it points to stays; no folder is removed.
  if (!path.empty()) os::RemoveFileNoFollow(path, nullptr);
}

namespace assets {

fs::path TempConfigRoot() {
  if (os::IsServiceProcess()) return os::ProgramDataDir() / "Corvane" / "temp";
  return os::TempDir();
}

std::string ConfigFileName(const std::string& prefix, std::int64_t millisecondsSinceEpoch) {
  return prefix + std::to_string(millisecondsSinceEpoch) + ".json";
}

bool IsTempConfigPath(const fs::path& file, const fs::path& tempDir) {
  if (tempDir.empty() || !(IsNameOf(kTunnelConfig, file) || IsNameOf(kProxyConfig, file))) return false;
  // Compared without a trailing separator (the system's temporary folder ends in one).
  return (file.parent_path().parent_path() / "x").lexically_normal() == (tempDir / "x").lexically_normal();
}

}  // namespace assets

}  // namespace corvane
