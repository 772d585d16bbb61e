#pragma once
// The Windows side of the folder test, for its own tests: facts from a security descriptor.
#include <windows.h>

#include <filesystem>
#include <vector>

#include "core/os/handle_win.h"
#include "core/os/secure_files.h"

namespace corvane::os {

// The list a folder of ours carries: protected, SYSTEM and Administrators, users reading where
// asked, and the creating account `self` (SID text) when it is neither SYSTEM nor `machine`
// (elevated; a user's own folder), or always for the account's own folder, so an elevated
// program of the account never shuts its unelevated ones out.
std::wstring FolderSddlFor(FolderAccess access, const std::string& self, bool machine);

// The facts of a folder with `attributes` whose descriptor (owner and list) is `sd`.
bool FolderFactsFrom(DWORD attributes, PSECURITY_DESCRIPTOR sd, FolderFacts& facts, OsError* error);

// True when `file` (an open handle) is reached by `path` itself, no junction on the way.
bool SameFinalPath(HANDLE file, const std::filesystem::path& path);

// Take-ownership, restore and backup privileges enabled for this object's lifetime, where the
// account holds them.
class ScopedFolderPrivileges {
 public:
  ScopedFolderPrivileges();
  ~ScopedFolderPrivileges();
  ScopedFolderPrivileges(const ScopedFolderPrivileges&) = delete;
  ScopedFolderPrivileges& operator=(const ScopedFolderPrivileges&) = delete;

 private:
  UniqueHandle token_;
  std::vector<unsigned char> previous_;
};

}  // namespace corvane::os
