#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/corvanectl_os.h"
#include "core/os/fd_posix.h"

namespace corvane::ctl {

std::vector<std::string> CommandLineWords(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

ReadOutcome ReadConfigFile(const std::string& utf8Path, std::uint64_t limit, std::string& text, std::uint64_t& size,
                           std::string& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  os::UniqueFd fd(::open(utf8Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = utf8Path + ": " + std::strerror(errno);
    return ReadOutcome::kFailed;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = utf8Path + ": " + std::strerror(errno);
    return ReadOutcome::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    error = utf8Path + ": not a regular file";
    return ReadOutcome::kFailed;
  }
  size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return ReadOutcome::kTooLarge;
  text.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = utf8Path + ": " + std::strerror(errno);
      return ReadOutcome::kFailed;
    }
    if (n == 0) return ReadOutcome::kRead;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grew after the size was read is judged by what was read.
    if (text.size() > limit) {
      size = text.size();
      return ReadOutcome::kTooLarge;
    }
  }
}

}  // namespace corvane::ctl
