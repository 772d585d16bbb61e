#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "core/os/handle_win.h"
#include "core/os/secure_files.h"
#include "core/os/secure_files_win.h"

namespace corvane::os {
namespace {

constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";  // whoever creates inside, who must already be trusted

// Any right that adds, removes or renames entries, or changes the folder or its list.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;
// Rights that remove or rename what is in the folder, or change the folder itself.
constexpr ACCESS_MASK kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// Owns C:\, C:\Program Files and C:\Windows on a Windows installation.
constexpr char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return {};
  UniqueLocalMem owned(text);
  std::string out;
  for (const wchar_t* c = text; *c; ++c) out += static_cast<char>(*c);  // SID texts are ASCII
  return out;
}

// The SID text of the account this process runs as; empty when it cannot be read.
std::string ReadProcessUserSid() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
  UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The process's account never changes: read once.
const std::string& ProcessUserSid() {
  static const std::string sid = ReadProcessUserSid();
  return sid;
}

std::vector<std::string> Trusted() {
  std::vector<std::string> trusted{"S-1-5-18", "S-1-5-32-544", "S-1-3-0"};
  const std::string self = ProcessUserSid();
  if (!self.empty()) trusted.push_back(self);
  return trusted;
}

std::wstring FolderSddl(FolderAccess access) { return FolderSddlFor(access, ProcessUserSid(), CreatesMachineFolders()); }

UniqueFile OpenFolder(const std::filesystem::path& folder, DWORD rights) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction is opened itself, never followed.
  return UniqueFile(::CreateFileW(folder.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
}

bool ReadFacts(HANDLE folder, FolderFacts& facts, OsError* error) {
  // The basic record only: the whole one costs milliseconds under Wine.
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(folder, FileBasicInfo, &info, sizeof info)) {
    if (error) *error = CaptureError("GetFileInformationByHandleEx");
    return false;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD status = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (status != ERROR_SUCCESS) {
    ::SetLastError(status);
    if (error) *error = CaptureError("GetSecurityInfo");
    return false;
  }
  UniqueLocalMem descriptor(sd);
  return FolderFactsFrom(info.FileAttributes, sd, facts, error);
}

// Takes `folder` (opened without following) over: owner SYSTEM when this is SYSTEM, otherwise
// Administrators; the protected list of `access`. Done through a handle of the same folder.
bool TakeOver(HANDLE checked, const std::filesystem::path& folder, FolderAccess access, bool resetOwner,
              OsError* error) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = (ProcessUserSid() == "S-1-5-18" ? L"O:SY" : L"O:BA") + FolderSddl(access);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    if (error) *error = CaptureError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return false;
  }
  UniqueLocalMem descriptor(sd);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);

  // Owner and list rights of a folder someone else made come from the privileges an
  // administrator holds, used only for this handle's open.
  ScopedFolderPrivileges privileges;
  UniqueFile handle = OpenFolder(folder, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
  if (!handle) {
    if (error) *error = CaptureError("CreateFileW");
    return false;
  }
  // The folder opened again must be the one judged: same volume, same file.
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!::GetFileInformationByHandle(checked, &a) || !::GetFileInformationByHandle(handle.get(), &b) ||
      a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
      a.nFileIndexLow != b.nFileIndexLow || (b.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    if (error) *error = CaptureError("GetFileInformationByHandle");
    return false;
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (resetOwner) what |= OWNER_SECURITY_INFORMATION;
  const DWORD status = ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT, what, resetOwner ? owner : nullptr, nullptr,
                                         dacl, nullptr);
  if (status != ERROR_SUCCESS) {
    ::SetLastError(status);
    if (error) *error = CaptureError("SetSecurityInfo");
    return false;
  }
  return true;
}

bool Refused(const char* call, DWORD code, OsError* error) {
  ::SetLastError(code);
  if (error) *error = CaptureError(call);
  return false;
}

}  // namespace

std::wstring FolderSddlFor(FolderAccess access, const std::string& self, bool machine) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const bool forSelf = access == FolderAccess::kAccountPrivate ? self != "S-1-5-18" : !machine;
  if (forSelf && !self.empty()) sddl += L"(A;OICI;FA;;;" + std::wstring(self.begin(), self.end()) + L")";
  if (access == FolderAccess::kReadableByUsers) sddl += L"(A;OICI;FR;;;BU)";
  return sddl;
}

bool FolderFactsFrom(DWORD attributes, PSECURITY_DESCRIPTOR sd, FolderFacts& facts, OsError* error) {
  facts = FolderFacts{};
  facts.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    if (error) *error = CaptureError("GetSecurityDescriptorDacl");
    return false;
  }
  facts.owner = SidText(owner);
  // A list without the protected flag but with no inherited entry has nothing from the
  // parent either (Wine reports no flag at all); one inherited entry means it follows the parent.
  facts.listProtected = true;
  if (!present || !dacl) {  // no list at all: everyone may do everything
    facts.allows.push_back({"S-1-1-0", true, true});
    return true;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERITED_ACE) facts.listProtected = false;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // deny entries only take away
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const bool onThisFolder = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    facts.allows.push_back({SidText(const_cast<DWORD*>(&allowed->SidStart)), (allowed->Mask & kWriteRights) != 0,
                            onThisFolder && (allowed->Mask & kReplaceRights) != 0});
  }
  return true;
}

bool SameFinalPath(HANDLE file, const std::filesystem::path& path) {
  std::vector<wchar_t> final(32768);
  const DWORD n = ::GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final.size()) return false;
  std::wstring got(final.data(), n);
  if (got.rfind(L"\\\\?\\", 0) == 0) got.erase(0, 4);
  // Short names on the way are written out long, as the final path shows them.
  std::error_code ec;
  const std::wstring parent = std::filesystem::absolute(path, ec).parent_path().wstring();
  std::vector<wchar_t> longParent(32768);
  const DWORD m = ::GetLongPathNameW(parent.c_str(), longParent.data(), static_cast<DWORD>(longParent.size()));
  if (ec || m == 0 || m >= longParent.size()) return false;
  std::wstring expected(longParent.data(), m);
  if (!expected.empty() && expected.back() != L'\\') expected += L'\\';
  expected += path.filename().wstring();
  return ::CompareStringOrdinal(got.c_str(), static_cast<int>(got.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

ScopedFolderPrivileges::ScopedFolderPrivileges() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &rawToken)) return;
  token_.reset(rawToken);
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES privileges[3];
  } wanted{3, {}};
  const wchar_t* names[] = {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME};
  for (int i = 0; i < 3; ++i) {
    if (!::LookupPrivilegeValueW(nullptr, names[i], &wanted.privileges[i].Luid)) return;
    wanted.privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
  }
  previous_.resize(sizeof(DWORD) + 3 * sizeof(LUID_AND_ATTRIBUTES));
  DWORD size = static_cast<DWORD>(previous_.size());
  // Fails for an account without them; the open that follows then fails on its own.
  if (!::AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), size,
                               reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()), &size))
    previous_.clear();
}

ScopedFolderPrivileges::~ScopedFolderPrivileges() {
  if (token_ && !previous_.empty())
    ::AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()), 0, nullptr,
                            nullptr);
}

namespace {
// Creates `folder` with the list of `access`; an existing one is left as it is.
bool CreateFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(FolderSddl(access).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    if (error) *error = CaptureError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return false;
  }
  UniqueLocalMem descriptor(sd);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  if (!::CreateDirectoryW(folder.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    if (error) *error = CaptureError("CreateDirectoryW");
    return false;
  }
  return true;
}
}  // namespace

bool EnsureSecureFolder(const std::filesystem::path& folder, FolderAccess access, OsError* error) {
  UniqueFile handle = OpenFolder(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!handle && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (!CreateFolder(folder, access, error)) return false;
    handle = OpenFolder(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
  }
  if (!handle && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A folder someone else made may shut the system out; backup rights still read its list.
    ScopedFolderPrivileges privileges;
    handle = OpenFolder(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
  }
  if (!handle) {
    if (error) *error = CaptureError("CreateFileW");
    return false;
  }
  const auto trusted = Trusted();
  FolderFacts facts;
  if (!ReadFacts(handle.get(), facts, error)) return false;
  switch (JudgeFolder(facts, trusted)) {
    case FolderVerdict::kSound:
      return true;
    case FolderVerdict::kRefuse:
      return Refused("folder check", ERROR_CANT_ACCESS_FILE, error);
    case FolderVerdict::kTakeOver:
      break;
  }
  const bool ownerTrusted = JudgeFolder(FolderFacts{true, false, facts.owner, true, {}}, trusted) == FolderVerdict::kSound;
  if (!TakeOver(handle.get(), folder, access, !ownerTrusted, error)) return false;
  // What the list now says must hold: the system may have refused part of it.
  if (!ReadFacts(handle.get(), facts, error)) return false;
  if (JudgeFolder(facts, trusted) != FolderVerdict::kSound) return Refused("folder check", ERROR_ACCESS_DENIED, error);
  return true;
}

bool IsAdminOnlyFolderChain(const std::filesystem::path& folder, std::filesystem::path* failing, OsError* error) {
  std::vector<std::string> trusted{"S-1-5-18", "S-1-5-32-544", kTrustedInstaller, "S-1-3-0"};
  if (!ProcessUserSid().empty()) trusted.push_back(ProcessUserSid());
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(folder, ec);
  if (ec) at = folder;
  for (bool programFolder = true;; programFolder = false) {
    UniqueFile handle = OpenFolder(at, READ_CONTROL | FILE_READ_ATTRIBUTES);
    FolderFacts facts;
    if (!handle) {
      if (error) *error = CaptureError("CreateFileW");
      if (failing) *failing = at;
      return false;
    }
    if (!ReadFacts(handle.get(), facts, error)) {
      if (failing) *failing = at;
      return false;
    }
    if (!JudgeProgramFolder(facts, trusted, programFolder)) {
      if (failing) *failing = at;
      return Refused("folder check", ERROR_ACCESS_DENIED, error);
    }
    const std::filesystem::path parent = at.parent_path();
    if (parent.empty() || parent == at) return true;
    at = parent;
  }
}

bool IsSecureFolder(const std::filesystem::path& folder, OsError* error) {
  UniqueFile handle = OpenFolder(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!handle) {
    if (error) *error = CaptureError("CreateFileW");
    return false;
  }
  FolderFacts facts;
  if (!ReadFacts(handle.get(), facts, error)) return false;
  const FolderVerdict verdict = JudgeFolder(facts, Trusted());
  if (verdict == FolderVerdict::kSound) return true;
  return Refused("folder check", verdict == FolderVerdict::kRefuse ? ERROR_CANT_ACCESS_FILE : ERROR_ACCESS_DENIED,
                 error);
}

namespace {
bool ReadCreatesMachineFolders() {
  if (ProcessUserSid() == "S-1-5-18") return true;
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
  UniqueHandle token(rawToken);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}
}  // namespace

bool CreatesMachineFolders() {
  static const bool machine = ReadCreatesMachineFolders();
  return machine;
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

bool RemoveFileNoFollow(const std::filesystem::path& path, OsError* error) {
  // Opened once, the name itself (a link is not followed), then deleted through that handle.
  UniqueFile file(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (error) *error = CaptureError("CreateFileW");
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    if (error) *error = CaptureError("GetFileInformationByHandle");
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refused("folder check", ERROR_DIRECTORY, error);
  // A folder on the way that is a junction leads elsewhere: the name must still be the file.
  if (!SameFinalPath(file.get(), path)) return Refused("GetFinalPathNameByHandleW", ERROR_CANT_ACCESS_FILE, error);
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    if (error) *error = CaptureError("SetFileInformationByHandle");
    return false;
  }
  return true;
}

}  // namespace corvane::os
