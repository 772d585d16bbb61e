#pragma once
// Folders and files that the service writes with its own rights in places other users can
// prepare (the program-data folder, a temporary folder). Nothing is ever reached through a
// link or reparse point, and temporary files are always new.
#include <filesystem>
#include <string>
#include <vector>

#include "core/os/error.h"

namespace corvane::os {

enum class FolderAccess {
  kPrivate,          // SYSTEM, Administrators and, when it is neither, this account (POSIX 0700)
  kReadableByUsers,  // and read access for users (POSIX 0755)
  kAccountPrivate,   // SYSTEM, Administrators and this account even when elevated: a folder in
                     // the account's own profile that its unelevated programs still use (POSIX 0700)
};

// Creates `folder` (its parent must exist) with a protected access list for `access`, or
// checks the folder already there. True only when it is a real folder (no link, junction or
// other reparse point), owned by SYSTEM, Administrators or this account (POSIX: uid 0 or this
// user), with a protected list that gives no other account write access (POSIX: no group or
// other write bit, no ACL). A folder that fails only the ownership or list test is ours by
// name and is taken over (owner reset, list replaced); a link or a non-folder is refused.
bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error);

// The same test without creating or changing anything.
bool IsSecureFolder(const std::filesystem::path& folder, OsError* error);

// True when folders this process creates belong to the machine rather than to a user
// (SYSTEM or an elevated administrator; POSIX: uid 0). Others never create machine folders.
bool CreatesMachineFolders();

// Creates `path` as a new file, readable only by its owner (POSIX 0600), and writes `bytes`.
// Fails when anything (a file, a link) already has that name.
bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, OsError* error);

// Deletes the file `path` names, never what a link there points to. A folder is left alone,
// and so is a file reached through a linked folder (Windows: on any step of the path; POSIX:
// the folder holding it). True when nothing is left under the name.
bool RemoveFileNoFollow(const std::filesystem::path& path, OsError* error);

// What the folder test looks at, read from the file system by each platform.
struct AccessEntry {
  std::string who;           // Windows: SID text; POSIX: "uid:N", "gid:N", "other", "acl"
  bool grantsWrite = false;  // adds, removes or renames entries, or changes the folder itself
  // Removes or renames entries, or changes the folder itself or its list (not only adds);
  // for this folder itself, not only for entries made in it later.
  bool grantsReplace = false;
};
struct FolderFacts {
  bool isDirectory = false;
  bool isLink = false;         // symbolic link, junction, any reparse point
  std::string owner;           // same forms as AccessEntry::who
  bool listProtected = false;  // no entry inherited from the parent (POSIX: no default ACL)
  std::vector<AccessEntry> allows;  // allow entries, those for new entries only included
};

enum class FolderVerdict { kSound, kTakeOver, kRefuse };

// `trusted`: the accounts that may own and write the folder.
FolderVerdict JudgeFolder(const FolderFacts& facts, const std::vector<std::string>& trusted);

// A program folder that a service is registered from, and each of its parents: a real folder
// owned by a trusted account, whose list may follow its parent's. In the program's own folder
// nobody else may write at all (a planted DLL or "xray" folder would run as the service); in a
// parent nobody else may remove, rename or re-secure anything (adding a folder beside ours is
// harmless, as users may in C:\).
bool JudgeProgramFolder(const FolderFacts& facts, const std::vector<std::string>& trusted, bool programFolder);

// The test of the folder a service program is registered from: `folder` and every parent up to
// the root pass JudgeProgramFolder with the system, administrators, (Windows) TrustedInstaller
// and this account, which registers services and so is an administrator itself. Nothing is
// followed: a link or junction on the way fails. False with the first folder that fails in
// `failing`.
bool IsAdminOnlyFolderChain(const std::filesystem::path& folder, std::filesystem::path* failing, OsError* error);

}  // namespace corvane::os
