#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <cstdio>

#include "core/log/log_file.h"

namespace corvane::log::detail {

bool AppendShared(const std::filesystem::path& path, const std::string& text) {
  // Close-on-exec: a child started meanwhile by anyone does not keep the log open.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (!file) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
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
