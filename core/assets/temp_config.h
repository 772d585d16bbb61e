#pragma once
// Temporary files that hand a configuration to xray.exe.
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

// <root>\tessarine_vpn\vpn_config_<ms>.json, <root> being TempConfigRoot(). `path` is set
// before the file is opened, so it names the file also when the write fails. True when the file could be opened.
bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path);
// <root>\tessarine\xray_config_<ms>.json; reports a folder failure on standard error.
bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path);
// Deletes the file when there is one (a link there itself, never its target); every error is
// ignored.
void RemoveTempConfig(const std::filesystem::path& path);

namespace assets {
// Where both writers put their sub-folders: the service's own "<ProgramData>\Corvane\temp",
// any other program's temporary folder.
std::filesystem::path TempConfigRoot();
// prefix + milliseconds since 1970 in decimal + ".json".
std::string ConfigFileName(const std::string& prefix, std::int64_t millisecondsSinceEpoch);
// True for a name either writer above makes, in its folder directly below `tempDir`.
bool IsTempConfigPath(const std::filesystem::path& file, const std::filesystem::path& tempDir);
}  // namespace assets

}  // namespace corvane
