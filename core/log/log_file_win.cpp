#include <windows.h>
#include <share.h>

#include <cstdio>

#include "core/log/log_file.h"

namespace corvane::log::detail {

bool AppendShared(const std::filesystem::path& path, const std::string& text) {
  // Text mode: every line feed is stored as CR LF. Deny-none sharing lets the service and
  // the host application append to the same file.
  std::FILE* file = ::_wfsopen(path.c_str(), L"a", _SH_DENYNO);
  if (!file) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  return std::fclose(file) == 0 && ok;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileW(from.c_str(), to.c_str()) != 0;
}

void DebugOutput(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  ::localtime_s(&out, &when);
  return out;
}

}  // namespace corvane::log::detail
