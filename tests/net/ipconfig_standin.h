#pragma once
// A throw-away "ipconfig" placed first on PATH for the gateway fallback.
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

// Writes an ipconfig program into dir that prints each of lines; empty lines: prints nothing.
void WriteIpconfigStandin(const std::filesystem::path& dir, const std::vector<std::string>& lines);
char PathListSeparator();

}  // namespace corvane::testing
