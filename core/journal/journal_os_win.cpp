/*
 * Gives the journal its Windows operating-system needs. Reads are capped in size, open a reparse
 * point itself rather than its target, and accept only ordinary disk files. Files are replaced
 * atomically through a ".new" file that is flushed and then moved with MoveFileExW. Process checks
 * are built on OpenProcess with limited query rights. TokenUserBytes feeds both the SID comparison
 * in ProcessRunsExactImage and the SID text of CurrentAccount, and RunningImage yields a path only
 * for a process that has not ended. Handles and local memory are held by the os wrappers, so every
 * return releases them.
 */
#include <windows.h>
#include <sddl.h>

#include <cwctype>

#include "core/journal/journal_os.h"
#include "core/os/folders.h"
#include "core/os/handle_win.h"
#include "core/os/text_win.h"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

// Folds each UTF-16 unit on its own, which is enough for the case-insensitive name and path
// comparisons below.
std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The TOKEN_USER of a process's token, as bytes; empty when it cannot be read.
std::string TokenUserBytes(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  os::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, &buffer[0], size, &size)) return {};
  return buffer;
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::string TokenUserSid(HANDLE process) {
  const std::string buffer = TokenUserBytes(process);
  if (buffer.empty()) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (!::IsValidSid(user->User.Sid)) return {};
  const DWORD length = ::GetLengthSid(user->User.Sid);
  // The SID is copied by its own length, so two SIDs can be compared as plain byte strings.
  return std::string(static_cast<const char*>(user->User.Sid), length);
}

// The full image path of a process that has not ended, or empty.
std::wstring RunningImage(HANDLE process) {
  // A zero timeout only polls; a signalled process handle means the process has ended.
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};  // ended, handle still held
  wchar_t buffer[MAX_PATH * 4];
  // On success, size comes back as the number of characters written, without the terminator; a
  // path longer than the buffer makes the query fail and gives empty.
  DWORD size = static_cast<DWORD>(sizeof buffer / sizeof buffer[0]);
  if (!::QueryFullProcessImageNameW(process, 0, buffer, &size)) return {};
  return std::wstring(buffer, size);
}

}  // namespace

ReadOutcome ReadRegularFile(const fs::path& path, std::size_t maxBytes, std::string& bytes, os::OsError* error) {
  // The reparse point itself is opened, never what it points to.
  os::UniqueFile file(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (error) *error = os::CaptureError("CreateFileW");
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadOutcome::kAbsent;
    return ReadOutcome::kUnreadable;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  // Backup semantics let a directory open, so it is refused here along with reparse points and
  // devices; GetFileType also turns away pipes and character devices.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return ReadOutcome::kNotRegularFile;
  // The size comes in two 32-bit halves: a high half of 1 with a low half of 0 is 4 GiB.
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return ReadOutcome::kTooLarge;
  bytes.assign(maxBytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), &bytes[done], static_cast<DWORD>(bytes.size() - done), &got, nullptr)) {
      if (error) *error = os::CaptureError("ReadFile");
      return ReadOutcome::kUnreadable;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    done += got;
  }
  if (done > maxBytes) return ReadOutcome::kTooLarge;
  bytes.resize(done);
  return ReadOutcome::kRead;
}

bool ProcessRunsExactImage(std::uint32_t pid, const fs::path& image) {
  if (pid == 0 || image.empty()) return false;
  // SYNCHRONIZE is needed for the wait in RunningImage; limited query rights are enough for the
  // image name and the token.
  os::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  const std::wstring running = RunningImage(process.get());
  // Both sides are normalized and lower-cased, so "C:\A\.\x.exe" matches "c:\a\x.exe".
  if (running.empty() || Lower(fs::path(running).lexically_normal().wstring()) != Lower(image.lexically_normal().wstring()))
    return false;
  const std::string theirs = TokenUserSid(process.get());
  // Both SIDs must be readable and equal; an empty SID never matches.
  return !theirs.empty() && theirs == TokenUserSid(::GetCurrentProcess());
}

bool ReplaceFileAtomically(const fs::path& path, const std::string& bytes, os::OsError* error) {
  // The stale file is deleted first because CREATE_NEW fails when the name exists; share mode 0
  // keeps others out while the file is written.
  const std::wstring next = path.wstring() + L".new";
  ::DeleteFileW(next.c_str());
  os::UniqueFile file(::CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (error) *error = os::CaptureError("CreateFileW");
    return false;
  }
  DWORD written = 0;
  // An empty journal skips WriteFile, and a short write counts as failure.
  const bool wrote = bytes.empty() || (::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                       written == bytes.size());
  if (!wrote) {
    if (error) *error = os::CaptureError("WriteFile");
    // The handle was opened sharing nothing, so it is closed before DeleteFileW, which would
    // otherwise be refused.
    file.reset();
    ::DeleteFileW(next.c_str());
    return false;
  }
  if (!::FlushFileBuffers(file.get())) {
    if (error) *error = os::CaptureError("FlushFileBuffers");
    file.reset();
    ::DeleteFileW(next.c_str());
    return false;
  }
  file.reset();
  // MOVEFILE_WRITE_THROUGH returns only after the move has been flushed to disk.
  if (!::MoveFileExW(next.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (error) *error = os::CaptureError("MoveFileExW");
    ::DeleteFileW(next.c_str());
    return false;
  }
  return true;
}

bool MoveAside(const fs::path& path, const fs::path& to, os::OsError* error) {
  if (!::MoveFileExW(path.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (error) *error = os::CaptureError("MoveFileExW");
    return false;
  }
  return true;
}

bool ProcessRunsImage(std::uint32_t pid, const std::string& image) {
  if (pid == 0 || image.empty()) return false;
  os::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  const std::wstring running = RunningImage(process.get());
  if (running.empty()) return false;
  const std::wstring name = fs::path(running).filename().wstring();
  std::wstring wanted;
  try {
    // If the conversion throws, the process counts as not matching.
    wanted = os::Utf8ToWide(image);
  } catch (...) {
    return false;
  }
  return Lower(name) == Lower(wanted);
}

bool EndProcess(std::uint32_t pid) {
  os::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  if (!::TerminateProcess(process.get(), 1)) return false;
  // Waits up to five seconds; a process that has not ended by then gives false.
  return ::WaitForSingleObject(process.get(), 5000) == WAIT_OBJECT_0;
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

std::string CurrentImageName() {
  const auto exe = os::ExecutablePath();
  return exe ? os::WideToUtf8(exe->filename().wstring()) : std::string();
}

std::string CurrentAccount() {
  const std::string buffer = TokenUserBytes(::GetCurrentProcess());
  if (buffer.empty()) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  // The text is allocated by the system and freed through UniqueLocalMem after it is copied.
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  os::UniqueLocalMem owned(text);
  return os::WideToUtf8(text);
}

}  // namespace corvane::journal
