#pragma once
// What corvanectl needs from the system: its command line and the configuration file, both
// without losing a character of a name (Windows: wide command line and wide file calls).
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::ctl {

// The program's arguments as UTF-8 words, the program name first.
std::vector<std::string> CommandLineWords(int argc, char** argv);

enum class ReadOutcome { kRead, kTooLarge, kFailed };

// Reads the file `utf8Path` names, only when it is a regular file and holds at most `limit`
// bytes; never waits on a pipe or device and never reads more than `limit` + 1 bytes.
// kTooLarge sets `size` to the bytes it holds (at least limit + 1); kFailed sets `error`.
ReadOutcome ReadConfigFile(const std::string& utf8Path, std::uint64_t limit, std::string& text, std::uint64_t& size,
                           std::string& error);

}  // namespace corvane::ctl
