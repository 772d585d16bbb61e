#pragma once
// Where the outside files (xray.exe, tun2socks.exe, wintun.dll, geoip.dat) are looked for:
// fixed, ordered candidate lists; the first qualifying candidate wins.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// "xray.exe" for tunnel mode; logs "VpnService: using xray at ..." when found.
std::optional<std::filesystem::path> FindXrayForTunnel();
// "tun2socks.exe"; logs "VpnService: using tun2socks at ..." when found.
std::optional<std::filesystem::path> FindTun2Socks();
// "wintun.dll"; empty path when none qualifies. Writes nothing.
std::filesystem::path FindWintunDll();
// "xray.exe" for proxy mode; logs "Found Xray executable: ..." when found.
std::optional<std::filesystem::path> FindXrayForProxy();
// The folder holding "geoip.dat" for the given xray.exe. Writes nothing.
std::optional<std::filesystem::path> FindXrayAssetsDir(const std::filesystem::path& xrayExe);

namespace assets {

// The folders every candidate list is built from, taken once per search.
struct SearchRoots {
  std::filesystem::path currentDir;
  std::optional<std::filesystem::path> exeDir;        // left out when the module name is unknown
  std::optional<std::filesystem::path> roamingAppData;
  std::optional<std::filesystem::path> programFiles;
};

SearchRoots CurrentRoots();

// The candidate lists in their order of preference.
std::vector<std::filesystem::path> TunnelCandidates(const SearchRoots& roots, const std::string& fileName);
std::vector<std::filesystem::path> WintunCandidates(const SearchRoots& roots);
std::vector<std::filesystem::path> ProxyCandidates(const SearchRoots& roots);
std::vector<std::filesystem::path> AssetsDirCandidates(const SearchRoots& roots,
                                                       const std::filesystem::path& xrayExe);

// An existing regular file; a candidate whose status cannot be read does not qualify.
bool IsRegularFile(const std::filesystem::path& path);
// Any existing entry; unreadable status counts as absent.
bool Exists(const std::filesystem::path& path);

// The first candidate that passes the test, or nothing.
std::optional<std::filesystem::path> FirstMatch(const std::vector<std::filesystem::path>& candidates,
                                                bool (*test)(const std::filesystem::path&));

}  // namespace assets
}  // namespace corvane
