#pragma once
// Narrow forms of paths, as they enter command lines and standard-error lines.
#include <filesystem>
#include <string>

namespace corvane {

// The path in narrow text (ANSI code page on Windows; characters outside it are lost).
// For lines shown to people only; never for a command line or a file to open.
std::string NarrowPath(const std::filesystem::path& path);

// The path as UTF-8 text, the form every command line and launch text is built from:
// the launcher turns it into UTF-16 on Windows, so no character is lost.
std::string Utf8Path(const std::filesystem::path& path);
// The path that UTF-8 text names (the reverse of Utf8Path).
std::filesystem::path PathFromUtf8(const std::string& text);

// The path in double quotes, each backslash and double quote inside escaped with a backslash.
std::string QuotedPathForLog(const std::filesystem::path& path);

}  // namespace corvane
