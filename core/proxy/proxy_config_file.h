#pragma once
// Proxy mode's adjustments of the configuration file on disk before xray.exe reads it.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

class XrayRunner;

// The file as text (a carriage return before a line feed dropped); nothing when it
// cannot be opened.
std::optional<std::string> ReadConfigText(const std::filesystem::path& path);

// Moves taken local ports, adds the statistics members and, when there is none, an API
// member on a free port (then the engine's API address names it). An engine whose API offers
// only statistics gets its API members' service lists cut down to the statistics service. False when the file
// cannot be read or written; the file keeps what was last written to it.
bool PrepareProxyConfig(XrayRunner& engine, const std::filesystem::path& path);

// The statistics API address the file's "api" member names, if any.
std::optional<std::string> DetectApiAddress(const std::filesystem::path& path);

}  // namespace corvane
