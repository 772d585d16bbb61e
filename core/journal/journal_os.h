#pragma once
// What the session journal and its recovery need of the OS: a file replaced in one step, and
// the processes a journal names.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/os/error.h"

namespace corvane::journal {

// Writes `bytes` to a new file beside `path`, flushes it to disk and replaces `path` with it.
bool ReplaceFileAtomically(const std::filesystem::path& path, const std::string& bytes, os::OsError* error);
// Renames `path` to `to`, replacing what is there.
bool MoveAside(const std::filesystem::path& path, const std::filesystem::path& to, os::OsError* error);

enum class ReadOutcome { kAbsent, kRead, kNotRegularFile, kTooLarge, kUnreadable };
// Reads `path` only when it is a regular file of at most `maxBytes`: a link (or reparse point)
// is not followed, and nothing else (a FIFO, a device) is waited on.
ReadOutcome ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& bytes,
                            os::OsError* error);

// True while process `pid` runs an executable whose file name is `image` (case-insensitive).
bool ProcessRunsImage(std::uint32_t pid, const std::string& image);
// True while process `pid` runs exactly the executable `image` (full path) as this account.
bool ProcessRunsExactImage(std::uint32_t pid, const std::filesystem::path& image);
// Ends process `pid` and waits a short while for it to go.
bool EndProcess(std::uint32_t pid);

std::uint32_t CurrentProcessId();
// The file name of this program's executable.
std::string CurrentImageName();
// The account this process runs as: its SID text (Windows), "uid<N>" (POSIX).
std::string CurrentAccount();

}  // namespace corvane::journal
