#pragma once
// Where a text function sends its progress lines: standard error in the product, a buffer in
// tests. A line is given without its line end.
#include <functional>
#include <string>

namespace corvane::text {

using LineSink = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard error.
void WriteStandardError(const std::string& line);

// Appends the line to the tunnel log.
void WriteTunnelLog(const std::string& line);

}  // namespace corvane::text
