/*
 * Implements the tunnel log's file operations on POSIX: an append that goes only into a regular
 * file with a single name, a rename that will not overwrite, a silent debugger channel and
 * reentrant local time.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>

#include "core/log/log_file.h"

namespace corvane::log::detail {

bool AppendShared(const std::filesystem::path& path, const std::string& text) {
  // Never through a link, never into a file that has another name elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat info {};
  // A link count above one means the file has another name elsewhere, so it is refused, as
  // O_NOFOLLOW refuses a link.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  // fclose also closes fd, and its result counts because buffered data can still fail there.
  return std::fclose(file) == 0 && ok;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void DebugOutput(const std::string&) {}

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  ::localtime_r(&when, &out);
  return out;
}

}  // namespace corvane::log::detail
