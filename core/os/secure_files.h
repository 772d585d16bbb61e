#pragma once
// Folders and files that the service writes with its own rights in places other users can
// prepare (the temporary folder, the program-data logs folder). Nothing is ever reached
// through a link or reparse point, and temporary files are always new.
#include <filesystem>
#include <string>

#include "core/os/error.h"

namespace corvane::os {

enum class FolderAccess {
  kPrivate,          // SYSTEM, Administrators and the creating account only (POSIX 0700)
  kReadableByUsers,  // and read access for users (POSIX 0755)
};

// Creates `folder` (its parent must exist) with a protected access list for `access`. An
// existing entry is accepted only when it is a real folder, not a link or reparse point
// (POSIX: also owned by this user; its mode is then set).
bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error);

// Creates `path` as a new file, readable only by its owner (POSIX 0600), and writes `bytes`.
// Fails when anything (a file, a link) already has that name.
bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, OsError* error);

}  // namespace corvane::os
