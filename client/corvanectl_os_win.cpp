/*
 * Windows side of the corvanectl system calls. Arguments are taken from the wide command line and
 * converted to UTF-8. The configuration path is converted back to wide form and opened through the
 * wide file API, so no character of either is lost. ReadConfigFile refuses anything that is not a
 * disk file and compares the reported size with the limit before reading. It then reads in 64 KiB
 * blocks and stops as soon as more than the limit has arrived.
 */
#include <windows.h>
#include <shellapi.h>

#include "client/corvanectl_os.h"
#include "core/os/error.h"
#include "core/os/handle_win.h"
#include "core/os/text_win.h"

namespace corvane::ctl {

std::vector<std::string> CommandLineWords(int, char**) {
  // The narrow arguments hold only the ANSI code page; the wide command line holds every name.
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  // If the command line cannot be split, the result is empty; Run then sees fewer than two words
  // and answers with the usage message.
  if (!words) return out;
  for (int i = 0; i < count; ++i) out.push_back(os::WideToUtf8(words[i]));
  ::LocalFree(words);
  return out;
}

ReadOutcome ReadConfigFile(const std::string& utf8Path, std::uint64_t limit, std::string& text, std::uint64_t& size,
                           std::string& error) {
  // Shared by every failing system call: it puts the path and the described error of `call` into
  // `error` and yields kFailed for the caller to return.
  const auto fail = [&](const char* call) {
    error = utf8Path + ": " + os::Describe(os::CaptureError(call));
    return ReadOutcome::kFailed;
  };
  // With read, write and delete sharing, the open still succeeds while another process has the
  // file open for writing or deleting.
  os::UniqueFile file(::CreateFileW(os::Utf8ToWide(utf8Path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail("CreateFileW");
  // A pipe, a console or a device (NUL, COM1) is not a configuration file; a folder neither.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = utf8Path + ": not a regular file";
    return ReadOutcome::kFailed;
  }
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(file.get(), &length)) return fail("GetFileSizeEx");
  size = static_cast<std::uint64_t>(length.QuadPart);
  if (size > limit) return ReadOutcome::kTooLarge;
  text.clear();
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail("ReadFile");
    // A synchronous ReadFile that succeeds with zero bytes is the end of the file.
    if (n == 0) return ReadOutcome::kRead;
    text.append(buffer, n);
    if (text.size() > limit) {
      size = text.size();
      return ReadOutcome::kTooLarge;
    }
  }
}

}  // namespace corvane::ctl
