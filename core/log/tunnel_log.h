#pragma once
// The system's one persistent log: "<ProgramData>\Corvane\logs\tunnel.log", shared by the
// service and the plugin. Each call appends one stamped line; it never fails its caller.
// A process that may not write there (an unelevated plugin) writes the same file name in
// the account's own "<LocalAppData>\Corvane\logs" instead.
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

void TunnelLog(const std::string& message);

// The plugin's front-end: standard output, debugger output and TunnelLog("[plugin] " + message).
void LogMessage(const std::string& message);

namespace log {

inline constexpr std::uint64_t kRotateAboveBytes = 5242880;  // 5 MiB

std::filesystem::path LogFolder();      // <ProgramData>\Corvane\logs
std::filesystem::path CurrentLogPath();  // ...\tunnel.log
std::filesystem::path OldLogPath();      // ...\tunnel.log.old
std::filesystem::path UserLogFolder();   // <LocalAppData>\Corvane\logs; empty when there is none

// "%Y-%m-%d %H:%M:%S" of a time in local time.
std::string FormatTimestamp(std::int64_t secondsSinceEpoch);

}  // namespace log
}  // namespace corvane
