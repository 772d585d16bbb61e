/*
 * Gives the journal its POSIX operating-system needs. Files are replaced atomically by writing a
 * sibling ".new" file, fsyncing it and renaming it over the target. Reads are capped in size and
 * refuse links, FIFOs and devices. Process checks read /proc to tell whether a recorded pid still
 * runs a given executable, and EndProcess ends a process with SIGKILL. Lower, ImageOf and IsZombie
 * serve only the process checks, and each function opens and closes its own descriptors.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/journal/journal_os.h"
#include "core/os/fd_posix.h"
#include "core/os/folders.h"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

// Retries on EINTR; a write of zero bytes counts as failure so the loop cannot spin.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  // The unsigned char parameter keeps tolower's argument in range for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The executable's file name, or its command name when the link cannot be read.
std::string ImageOf(std::uint32_t pid) {
  std::error_code ec;
  const fs::path base = fs::path("/proc") / std::to_string(pid);
  fs::path exe = fs::read_symlink(base / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // The kernel adds " (deleted)" to the link target of an executable removed after it started;
    // stripping it lets a replaced binary still match by name.
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    return name;
  }
  // comm is the kernel's short command name and may be truncated, so this fallback can miss a long
  // name.
  std::ifstream comm(base / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A process that has ended but not been collected is no longer running anything.
bool IsZombie(std::uint32_t pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  // An unreadable stat file means the process is gone, and it counts as a zombie so callers treat
  // the pid as not running.
  if (!std::getline(stat, line)) return true;
  // The command name in parentheses may itself hold ")" or spaces, so the last ")" is searched.
  // The state letter sits two characters after it: "9 (a) b) Z 1" gives Z.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

bool ReplaceFileAtomically(const fs::path& path, const std::string& bytes, os::OsError* error) {
  // The sibling lives in the same folder, so the rename stays on one filesystem. A leftover from a
  // failed attempt is removed first, because O_EXCL refuses an existing file.
  const fs::path next = path.string() + ".new";
  ::unlink(next.c_str());
  // O_NOFOLLOW refuses a link planted under the .new name, and mode 0600 keeps the file to its
  // owner.
  os::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (error) *error = os::CaptureError("open");
    return false;
  }
  if (!WriteAll(fd.get(), bytes)) {
    if (error) *error = os::CaptureError("write");
    ::unlink(next.c_str());
    return false;
  }
  // The data is flushed before the rename, so after a crash the name never points at unwritten
  // content.
  if (::fsync(fd.get()) != 0) {
    if (error) *error = os::CaptureError("fsync");
    ::unlink(next.c_str());
    return false;
  }
  fd.reset();
  if (::rename(next.c_str(), path.c_str()) != 0) {
    if (error) *error = os::CaptureError("rename");
    ::unlink(next.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  os::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed folder flush is not reported, because the file is already in place.
  if (folder) ::fsync(folder.get());
  return true;
}

bool MoveAside(const fs::path& path, const fs::path& to, os::OsError* error) {
  if (::rename(path.c_str(), to.c_str()) != 0) {
    if (error) *error = os::CaptureError("rename");
    return false;
  }
  return true;
}

ReadOutcome ReadRegularFile(const fs::path& path, std::size_t maxBytes, std::string& bytes, os::OsError* error) {
  // Non-blocking, so a FIFO under the name opens at once and is then refused.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // errno is copied before any further call, so the outcome is chosen from the open's own error.
    const int code = errno;
    if (error) *error = os::CaptureError("open");
    if (code == ENOENT) return ReadOutcome::kAbsent;
    // ELOOP is what O_NOFOLLOW gives when the last path component is a symbolic link.
    return code == ELOOP ? ReadOutcome::kNotRegularFile : ReadOutcome::kUnreadable;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    if (error) *error = os::CaptureError("fstat");
    return ReadOutcome::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegularFile;
  // Example: with maxBytes 4096, a 5000-byte file is refused here without being read.
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return ReadOutcome::kTooLarge;
  // One byte past the limit tells a file that grew meanwhile.
  bytes.assign(maxBytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), &bytes[done], bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = os::CaptureError("read");
      return ReadOutcome::kUnreadable;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > maxBytes) return ReadOutcome::kTooLarge;
  bytes.resize(done);
  return ReadOutcome::kRead;
}

bool ProcessRunsExactImage(std::uint32_t pid, const fs::path& image) {
  if (pid == 0 || image.empty() || IsZombie(pid)) return false;
  const fs::path base = fs::path("/proc") / std::to_string(pid);
  struct stat info {};
  // /proc/PID belongs to the process's effective user.
  if (::stat(base.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(base / "exe", ec);
  if (ec) return false;
  // The exe link holds a resolved path, so the given path is first compared as it is, once
  // normalized, and is resolved through links only when that differs. canonical fails for a file
  // that no longer exists, and that gives false.
  if (exe == image.lexically_normal()) return true;
  const fs::path real = fs::canonical(image, ec);
  return !ec && exe == real;
}

bool ProcessRunsImage(std::uint32_t pid, const std::string& image) {
  if (pid == 0 || image.empty() || IsZombie(pid)) return false;
  return Lower(ImageOf(pid)) == Lower(image);
}

bool EndProcess(std::uint32_t pid) {
  // kill fails when the pid does not exist or may not be signalled.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 only tests whether the pid exists, and a zombie counts as gone. After two seconds,
    // true is returned anyway, because the signal was delivered.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 || IsZombie(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::string CurrentImageName() {
  const auto exe = os::ExecutablePath();
  return exe ? exe->filename().string() : std::string();
}

std::string CurrentAccount() { return "uid" + std::to_string(::geteuid()); }

}  // namespace corvane::journal
