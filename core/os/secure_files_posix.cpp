/*
 * Secure-folder checks for POSIX, built on descriptors opened with O_NOFOLLOW so that later fstat,
 * fchown, fchmod and xattr calls act on the very object that was checked. Facts come from the mode
 * bits and from whether POSIX ACL extended attributes exist, and are judged against root and the
 * effective user. Folders are created or taken over, and program folders are checked parent by
 * parent up to the root. Files are created only with O_EXCL and removed with unlinkat relative to
 * a folder opened without following links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/fd_posix.h"
#include "core/os/secure_files.h"

namespace corvane::os {
namespace {

// The extended attribute names under which a POSIX access ACL and a default ACL are stored.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// Root and the effective user in AccessEntry form, for example {"uid:0", "uid:1000"} for euid
// 1000; for root both entries are "uid:0".
std::vector<std::string> Trusted() { return {"uid:0", "uid:" + std::to_string(::geteuid())}; }

// Never follows a link; O_NONBLOCK so a FIFO planted under the name cannot stall the open.
UniqueFd OpenNoFollow(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// A null buffer with size 0 asks only for the value's size, so any non-negative result means the
// attribute exists, and any error counts as absent.
bool HasXattr(int fd, const char* name) { return ::fgetxattr(fd, name, nullptr, 0) >= 0; }

bool ReadFacts(int fd, FolderFacts& facts, OsError* error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    if (error) *error = CaptureError("fstat");
    return false;
  }
  facts = FolderFacts{};
  facts.isDirectory = S_ISDIR(info.st_mode);
  facts.owner = "uid:" + std::to_string(info.st_uid);
  // A default ACL passes entries on to new children, so its absence is what "protected" means
  // here.
  facts.listProtected = !HasXattr(fd, kDefaultAcl);
  // In a sticky folder a writer removes or renames only what it owns.
  const bool replaces = (info.st_mode & S_ISVTX) == 0;
  // The entry names "gid:N" and "other" never match the uid-only trusted list, so either write bit
  // alone makes JudgeFolder ask for a takeover.
  if (info.st_mode & S_IWGRP) facts.allows.push_back({"gid:" + std::to_string(info.st_gid), true, replaces});
  if (info.st_mode & S_IWOTH) facts.allows.push_back({"other", true, replaces});
  // Any extended ACL entry may name another account; the folder is then taken over.
  if (HasXattr(fd, kAccessAcl)) facts.allows.push_back({"acl", true, true});
  return true;
}

// Opens `folder` without following a link and judges it. The descriptor is kept for a takeover.
bool OpenAndJudge(const std::filesystem::path& folder, UniqueFd& fd, FolderVerdict& verdict, OsError* error) {
  fd = OpenNoFollow(folder);
  if (!fd) {
    if (error) *error = CaptureError("open");
    return false;
  }
  FolderFacts facts;
  if (!ReadFacts(fd.get(), facts, error)) return false;
  verdict = JudgeFolder(facts, Trusted());
  // A link already makes the O_NOFOLLOW open fail and isLink is never set, so a refusal here means
  // a non-folder; errno is set to ENOTDIR so the captured code says so.
  if (verdict == FolderVerdict::kRefuse) {
    errno = ENOTDIR;
    if (error) *error = CaptureError("folder check");
    return false;
  }
  return true;
}

// The owner is kept when it is root or already this user; otherwise it becomes the effective user
// and group. Both ACL attributes are removed, with missing (ENODATA) or unsupported (ENOTSUP)
// counting as done, before the mode is set, so only the mode bits decide access afterwards.
bool TakeOver(int fd, mode_t mode, OsError* error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    if (error) *error = CaptureError("fstat");
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    if (error) *error = CaptureError("fchown");
    return false;
  }
  for (const char* name : {kAccessAcl, kDefaultAcl}) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      if (error) *error = CaptureError("fremovexattr");
      return false;
    }
  }
  if (::fchmod(fd, mode) != 0) {
    if (error) *error = CaptureError("fchmod");
    return false;
  }
  return true;
}

}  // namespace

bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error) {
  // Only kReadableByUsers gets 0755; kPrivate and kAccountPrivate both map to 0700.
  const mode_t mode = access == FolderAccess::kReadableByUsers ? 0755 : 0700;
  // The umask may narrow mkdir's mode, which the fchmod in TakeOver then corrects; EEXIST lets an
  // existing folder go on to the check.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    if (error) *error = CaptureError("mkdir");
    return false;
  }
  // Checked and changed only through the descriptor, so a swap after the check changes nothing.
  UniqueFd fd;
  FolderVerdict verdict = FolderVerdict::kRefuse;
  if (!OpenAndJudge(folder, fd, verdict, error)) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    if (error) *error = CaptureError("fstat");
    return false;
  }
  // A sound folder is still taken over when its permission bits differ from the wanted mode. For
  // example 0750, or 0700 with the sticky bit, against 0700; the 07777 mask includes the setuid,
  // setgid and sticky bits.
  if (verdict == FolderVerdict::kSound && (info.st_mode & 07777) == mode) return true;
  if (!TakeOver(fd.get(), mode, error)) return false;
  FolderFacts facts;
  if (!ReadFacts(fd.get(), facts, error)) return false;
  // The facts are read again after the change, and anything short of sound fails with EPERM.
  if (JudgeFolder(facts, Trusted()) != FolderVerdict::kSound) {
    errno = EPERM;
    if (error) *error = CaptureError("folder check");
    return false;
  }
  return true;
}

bool IsSecureFolder(const std::filesystem::path& folder, OsError* error) {
  UniqueFd fd;
  FolderVerdict verdict = FolderVerdict::kRefuse;
  if (!OpenAndJudge(folder, fd, verdict, error)) return false;
  // Only kSound passes; a folder that EnsureSecureFolder would take over is reported as EPERM and
  // left unchanged.
  if (verdict == FolderVerdict::kSound) return true;
  errno = EPERM;
  if (error) *error = CaptureError("folder check");
  return false;
}

bool IsAdminOnlyFolderChain(const std::filesystem::path& folder, std::filesystem::path* failing, OsError* error) {
  std::error_code ec;
  // The path is made absolute and normalized so the walk can reach the root, and the given path is
  // walked as is when that fails. A trailing separator is dropped first, so "/opt/app/" starts at
  // "/opt/app".
  std::filesystem::path at = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) at = folder;
  if (at.has_filename() == false && at != at.root_path()) at = at.parent_path();
  // The first pass judges the program folder itself with the write test; every later pass judges a
  // parent with the replace test.
  for (bool programFolder = true;; programFolder = false) {
    const UniqueFd fd = OpenNoFollow(at);
    FolderFacts facts;
    if (!fd || !ReadFacts(fd.get(), facts, error)) {
      // A failed open is captured here; a failed ReadFacts has already filled error.
      if (!fd && error) *error = CaptureError("open");
      if (failing) *failing = at;
      return false;
    }
    if (!JudgeProgramFolder(facts, Trusted(), programFolder)) {
      if (failing) *failing = at;
      errno = EPERM;
      if (error) *error = CaptureError("folder check");
      return false;
    }
    const std::filesystem::path parent = at.parent_path();
    // The root's parent is itself, and a relative path runs out into an empty parent; either ends
    // the walk with success.
    if (parent.empty() || parent == at) return true;
    at = parent;
  }
}

bool CreatesMachineFolders() { return ::geteuid() == 0; }

bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, OsError* error) {
  // O_EXCL with O_CREAT fails on any existing name, a dangling link included, so the file is
  // always new; the umask can narrow 0600 further.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = CaptureError("open");
    return false;
  }
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from done. EINTR retries, and a
  // 0 return counts as failure so the loop cannot spin.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = CaptureError("write");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RemoveFileNoFollow(const std::filesystem::path& path, OsError* error) {
  // The folder is opened without following a link and the name removed relative to it:
  // unlinkat removes a link itself, never its target, and a swapped folder is not entered.
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A missing folder or name means nothing is left, so ENOENT returns true while error still
  // records it. Flag 0 on unlinkat never removes a directory, so a folder under the name fails and
  // is left alone.
  if (!dir) {
    if (error) *error = CaptureError("open");
    return errno == ENOENT;
  }
  if (::unlinkat(dir.get(), path.filename().c_str(), 0) != 0) {
    if (error) *error = CaptureError("unlinkat");
    return errno == ENOENT;
  }
  return true;
}

}  // namespace corvane::os
