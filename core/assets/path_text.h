#pragma once
// Narrow forms of paths, as they enter command lines and standard-error lines.
#include <filesystem>
#include <string>

namespace corvane {

// The path in narrow text (ANSI code page on Windows; characters outside it are lost).
std::string NarrowPath(const std::filesystem::path& path);

// The path in double quotes, each backslash and double quote inside escaped with a backslash.
std::string QuotedPathForLog(const std::filesystem::path& path);

}  // namespace corvane
