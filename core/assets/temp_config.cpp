#include "core/assets/temp_config.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <system_error>

#include "core/os/folders.h"

namespace corvane {
namespace assets {

std::string ConfigFileName(const std::string& prefix, std::int64_t millisecondsSinceEpoch) {
  return prefix + std::to_string(millisecondsSinceEpoch) + ".json";
}

}  // namespace assets

namespace {

namespace fs = std::filesystem;

// The folder below the user's temporary folder, created as needed.
bool PrepareFolder(const char* subFolder, fs::path& folder, std::error_code& ec) {
  const fs::path temp = os::TempDir();
  if (!fs::is_directory(temp, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  folder = temp / subFolder;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // create_directories reports success for an existing entry that is not a folder.
  if (!fs::is_directory(folder, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

bool WriteConfig(const std::string& text, fs::path& path, const char* subFolder, const char* prefix,
                 bool reportFolderError) {
  fs::path folder;
  std::error_code ec;
  if (!PrepareFolder(subFolder, folder, ec)) {
    if (reportFolderError) std::cerr << "Error writing config file: " << ec.message() << std::endl;
    return false;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  path = folder / assets::ConfigFileName(prefix, static_cast<std::int64_t>(now));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

}  // namespace

bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path) {
  return WriteConfig(text, path, "tessarine_vpn", "vpn_config_", false);
}

bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path) {
  return WriteConfig(text, path, "tessarine", "xray_config_", true);
}

void RemoveTempConfig(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(path, ec);
}

}  // namespace corvane
