#include <windows.h>
#include <sddl.h>

#include <vector>

#include "core/os/handle_win.h"
#include "core/os/secure_files.h"

namespace corvane::os {
namespace {

// "(A;OICI;FA;;;<sid>)" for the account this process runs as, unless it is SYSTEM, so an
// unelevated process can still use a folder it created.
std::wstring CreatorAce() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
  UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sidText)) return {};
  std::wstring sid(sidText);
  ::LocalFree(sidText);
  if (sid == L"S-1-5-18") return {};
  return L"(A;OICI;FA;;;" + sid + L")";
}

}  // namespace

bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error) {
  // Protected: nothing is inherited from a parent that users may write to.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" + CreatorAce();
  if (access == FolderAccess::kReadableByUsers) sddl += L"(A;OICI;FR;;;BU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    if (error) *error = CaptureError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return false;
  }
  UniqueLocalMem descriptor(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (!::CreateDirectoryW(folder.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    if (error) *error = CaptureError("CreateDirectoryW");
    return false;
  }
  const DWORD found = ::GetFileAttributesW(folder.c_str());
  if (found == INVALID_FILE_ATTRIBUTES) {
    if (error) *error = CaptureError("GetFileAttributesW");
    return false;
  }
  if (!(found & FILE_ATTRIBUTE_DIRECTORY) || (found & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    if (error) *error = CaptureError("GetFileAttributesW");
    return false;
  }
  return true;
}

bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, OsError* error) {
  // CREATE_NEW fails on any existing name, a link included; nothing is opened through it.
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    if (error) *error = CaptureError("CreateFileW");
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD ask = bytes.size() - done > 0x100000 ? 0x100000 : static_cast<DWORD>(bytes.size() - done);
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, ask, &n, nullptr) || n == 0) {
      if (error) *error = CaptureError("WriteFile");
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace corvane::os
