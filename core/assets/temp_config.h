#pragma once
// Temporary files that hand a configuration to xray.exe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace corvane {

// Called with the file's path once it is known and before the file is created, so the name
// can be recorded before anything is on disk.
using BeforeConfigWrite = std::function<void(const std::filesystem::path&)>;

// <root>\tessarine_vpn\vpn_config_<ms>.json, <root> being TempConfigRoot(). `path` is set
// before the file is opened, so it names the file also when the write fails. True when the file could be opened.
bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path);
bool WriteTunnelConfigFile(const std::string& text, std::filesystem::path& path, const BeforeConfigWrite& beforeWrite);
// <root>\tessarine\xray_config_<ms>.json; reports a folder failure on standard error.
bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path);
bool WriteProxyConfigFile(const std::string& text, std::filesystem::path& path, const BeforeConfigWrite& beforeWrite);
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
