#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/fd_posix.h"
#include "core/os/secure_files.h"

namespace corvane::os {

bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error) {
  const mode_t mode = access == FolderAccess::kPrivate ? 0700 : 0755;
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    if (error) *error = CaptureError("mkdir");
    return false;
  }
  // Opened without following a link, then checked and set through the descriptor.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (error) *error = CaptureError("open");
    return false;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    if (error) *error = CaptureError("fstat");
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    if (error) *error = CaptureError("fstat");
    return false;
  }
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    if (error) *error = CaptureError("fchmod");
    return false;
  }
  return true;
}

bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, OsError* error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = CaptureError("open");
    return false;
  }
  std::size_t done = 0;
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

}  // namespace corvane::os
