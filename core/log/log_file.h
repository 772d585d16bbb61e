#pragma once
// The file operations of the tunnel log that differ between Windows and the stand-in.
#include <ctime>
#include <filesystem>
#include <string>

namespace corvane::log::detail {

// Opens for appending in text mode with full read/write sharing, writes, flushes, closes.
bool AppendShared(const std::filesystem::path& path, const std::string& text);

// Renames without replacing an existing target; the result is not needed by the log.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The debugger output channel (a no-op where there is none).
void DebugOutput(const std::string& text);

// Thread-safe conversion to local time.
std::tm LocalTime(std::time_t when);

}  // namespace corvane::log::detail
