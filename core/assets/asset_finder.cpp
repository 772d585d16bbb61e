/*
 * Locates the tunnel's helper programs and data by trying fixed lists of candidate paths in order
 * and taking the first that exists. CurrentRoots gathers the working folder, the executable's
 * folder and two system folders. Each candidate builder lays out paths under those roots,
 * working-folder paths before executable-folder paths. The public Find functions pair a list with
 * FirstMatch, and optional roots that are absent add no candidates.
 */
#include "core/assets/asset_finder.h"

#include <iostream>
#include <system_error>

#include "core/assets/path_text.h"
#include "core/os/folders.h"

namespace corvane {
namespace assets {

namespace fs = std::filesystem;

SearchRoots CurrentRoots() {
  SearchRoots roots;
  std::error_code ec;
  // If the working folder cannot be read, current_path returns an empty path, and the
  // working-folder candidates become bare relative names.
  roots.currentDir = fs::current_path(ec);
  if (auto exe = os::ExecutablePath()) roots.exeDir = exe->parent_path();
  roots.roamingAppData = os::RoamingAppDataDir();
  roots.programFiles = os::ProgramFilesDir();
  return roots;
}

std::vector<fs::path> TunnelCandidates(const SearchRoots& roots, const std::string& fileName) {
  const fs::path& cwd = roots.currentDir;
  // The order decides which copy wins: with both cwd/xray.exe and exe/xray.exe present, the
  // working folder's copy is returned.
  std::vector<fs::path> list = {
      cwd / fileName,
      cwd / "xray" / fileName,
      cwd / "windows" / "xray" / fileName,
      cwd.parent_path() / "xray" / fileName,
  };
  if (roots.exeDir) {
    const fs::path& exe = *roots.exeDir;
    const fs::path assets = exe / "data" / "flutter_assets";
    list.push_back(exe / fileName);
    list.push_back(exe / "xray" / fileName);
    list.push_back(assets / fileName);
    list.push_back(assets / "xray" / fileName);
    list.push_back(assets / "windows" / "xray" / fileName);
  }
  return list;
}

std::vector<fs::path> WintunCandidates(const SearchRoots& roots) {
  const fs::path& cwd = roots.currentDir;
  const char* dll = "wintun.dll";
  // For the DLL, the xray subfolder is tried before the folder itself, the reverse of the order
  // TunnelCandidates uses.
  std::vector<fs::path> list = {
      cwd / "xray" / dll,
      cwd / dll,
      cwd.parent_path() / "xray" / dll,
  };
  if (roots.exeDir) {
    const fs::path& exe = *roots.exeDir;
    list.push_back(exe / "xray" / dll);
    list.push_back(exe / dll);
    list.push_back(exe / "data" / "flutter_assets" / "xray" / dll);
  }
  return list;
}

std::vector<fs::path> ProxyCandidates(const SearchRoots& roots) {
  const fs::path& cwd = roots.currentDir;
  const fs::path parent = cwd.parent_path();
  const char* x = "xray.exe";
  std::vector<fs::path> list = {
      cwd / x,
      cwd / "xray" / x,
      cwd / "windows" / "xray" / x,
      cwd / "example" / "windows" / "xray" / x,
      parent / x,
      parent / "xray" / x,
      parent / "windows" / "xray" / x,
  };
  // Both system folders are optional; when one is unknown, its candidate is simply left out.
  if (roots.roamingAppData) list.push_back(*roots.roamingAppData / "tessarine" / x);
  if (roots.programFiles) list.push_back(*roots.programFiles / "Xray" / x);
  if (roots.exeDir) {
    const fs::path& exe = *roots.exeDir;
    const fs::path assets = exe / "data" / "flutter_assets";
    list.push_back(exe / x);
    list.push_back(exe / "xray" / x);
    list.push_back(assets / x);
    list.push_back(assets / "xray" / x);
    list.push_back(assets / "assets" / x);
    list.push_back(assets / "assets" / "xray" / x);
    list.push_back(assets / "windows" / "xray" / x);
    list.push_back(assets / "windows" / "runner" / "xray" / x);
    list.push_back(exe / "windows" / "xray" / x);
  }
  return list;
}

std::vector<fs::path> AssetsDirCandidates(const SearchRoots& roots, const fs::path& xrayExe) {
  // The folder of the found executable is tried first and the working folder second, so data files
  // beside the program win.
  std::vector<fs::path> list = {xrayExe.parent_path(), roots.currentDir};
  if (roots.exeDir) {
    const fs::path assets = *roots.exeDir / "data" / "flutter_assets";
    list.push_back(assets);
    list.push_back(assets / "assets");
    list.push_back(assets / "xray");
    list.push_back(assets / "assets" / "xray");
    list.push_back(assets / "windows" / "xray");
  }
  return list;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  // An error such as a permission failure reads as not a file, so such a path is skipped and the
  // search goes on.
  return fs::is_regular_file(path, ec) && !ec;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Returns the first candidate that passes `test`, in list order; an empty list or no match gives
// nullopt.
std::optional<fs::path> FirstMatch(const std::vector<fs::path>& candidates, bool (*test)(const fs::path&)) {
  for (const auto& candidate : candidates)
    if (test(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace assets

namespace {
std::optional<std::filesystem::path> FindAndAnnounce(const std::vector<std::filesystem::path>& candidates,
                                                     const char* announcement) {
  auto found = assets::FirstMatch(candidates, assets::IsRegularFile);
  // Only a found path is announced, on standard error; a miss prints nothing.
  if (found) std::cerr << announcement << QuotedPathForLog(*found) << std::endl;
  return found;
}
}  // namespace

std::optional<std::filesystem::path> FindXrayForTunnel() {
  return FindAndAnnounce(assets::TunnelCandidates(assets::CurrentRoots(), "xray.exe"), "VpnService: using xray at ");
}

std::optional<std::filesystem::path> FindTun2Socks() {
  return FindAndAnnounce(assets::TunnelCandidates(assets::CurrentRoots(), "tun2socks.exe"),
                         "VpnService: using tun2socks at ");
}

std::filesystem::path FindWintunDll() {
  auto found = assets::FirstMatch(assets::WintunCandidates(assets::CurrentRoots()), assets::IsRegularFile);
  // Unlike the other finders, a miss here gives an empty path rather than nullopt, and nothing is
  // printed.
  return found ? *found : std::filesystem::path();
}

std::optional<std::filesystem::path> FindXrayForProxy() {
  return FindAndAnnounce(assets::ProxyCandidates(assets::CurrentRoots()), "Found Xray executable: ");
}

std::optional<std::filesystem::path> FindXrayAssetsDir(const std::filesystem::path& xrayExe) {
  const auto roots = assets::CurrentRoots();
  for (const auto& folder : assets::AssetsDirCandidates(roots, xrayExe))
    if (assets::Exists(folder / "geoip.dat")) return folder;
  return std::nullopt;
}

}  // namespace corvane
