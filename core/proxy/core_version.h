#pragma once
// The installed core's version, read from what xray.exe prints for " -version".
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "\"" + xray + "\" -version"
std::string VersionCommandLine(const std::string& xrayPath);

// Runs the command line through the system command processor and reads all it prints
// (C runtime pipe-open, read mode, pieces of up to 128 bytes). False when it cannot start.
bool RunVersionCommand(const std::string& commandLine, std::string& output);

// Group 1 of the first match of Xray\s+(\d+\.\d+\.\d+), found in linear time.
std::optional<std::string> FindXrayVersionNumber(std::string_view output);

}  // namespace corvane
