// The access list a created folder really carries, read back from the file system.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/journal/journal_os.h"
#include "core/os/handle_win.h"
#include "core/os/secure_files.h"
#include "core/os/secure_files_win.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

// SID text → access mask of its allow entries; false when no access list could be read.
bool ReadAllows(const std::filesystem::path& folder, std::map<std::wstring, ACCESS_MASK>& allows, bool& isProtected) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS ||
      !dacl) {
    if (sd) ::LocalFree(sd);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      allows[text] |= allowed->Mask;
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  return true;
}

TEST(SecureFilesWin, CreatedFoldersCarryAProtectedList) {
  corvane::testing::TempFolder folder("secure");
  const struct {
    const char* name;
    os::FolderAccess access;
    bool usersRead;
    bool account;  // this account has full access, elevated or not
  } cases[] = {{"temp", os::FolderAccess::kPrivate, false, !os::CreatesMachineFolders()},
               {"logs", os::FolderAccess::kReadableByUsers, true, !os::CreatesMachineFolders()},
               {"sessions", os::FolderAccess::kAccountPrivate, false, true}};
  const std::string self = journal::CurrentAccount();
  ASSERT_FALSE(self.empty());
  for (const auto& c : cases) {
    const auto path = folder.path() / c.name;
    os::OsError error;
    ASSERT_TRUE(os::EnsureSecureFolder(path, c.access, &error)) << Describe(error);
    std::map<std::wstring, ACCESS_MASK> allows;
    bool isProtected = false;
    if (!ReadAllows(path, allows, isProtected)) GTEST_SKIP() << "this system keeps no access list for the folder";
    // Wine answers every file with a made-up list of SYSTEM and the user, whatever was set.
    if (!isProtected && !allows.count(L"S-1-5-32-544") && corvane::testing::RunningUnderWine())
      GTEST_SKIP() << "Wine does not keep the access list given when a folder is created";
    EXPECT_TRUE(isProtected) << c.name;
    EXPECT_EQ(allows[L"S-1-5-18"] & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << c.name;
    EXPECT_EQ(allows[L"S-1-5-32-544"] & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << c.name;
    const ACCESS_MASK users = allows.count(L"S-1-5-32-545") ? allows[L"S-1-5-32-545"] : 0;
    if (c.usersRead) {
      EXPECT_EQ(users & FILE_GENERIC_READ, static_cast<ACCESS_MASK>(FILE_GENERIC_READ)) << c.name;
      EXPECT_EQ(users & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE), 0u) << c.name;
    } else {
      EXPECT_EQ(users, 0u) << c.name;
    }
    const std::wstring account(self.begin(), self.end());
    const ACCESS_MASK own = allows.count(account) ? allows[account] : 0;
    if (self != "S-1-5-18") {
      if (c.account) {
        EXPECT_EQ(own & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << c.name;
      } else {
        EXPECT_EQ(own, 0u) << c.name;
      }
    }
    EXPECT_EQ(allows.count(L"S-1-1-0"), 0u) << "Everyone must not appear";
  }
}

// Who a folder's list lets in, by the creating account's rights: the account's own folder keeps
// the account even when an elevated program of it made the folder, so its unelevated programs
// still write there; other folders of an elevated program or of SYSTEM are the machine's.
TEST(SecureFilesWin, TheAccountsOwnFolderKeepsTheAccountWhenElevated) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  const std::wstring base = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::wstring self = L"(A;OICI;FA;;;S-1-5-21-1-2-3-1001)";
  const std::wstring usersRead = L"(A;OICI;FR;;;BU)";
  const struct {
    const char* name;
    os::FolderAccess access;
    std::string account;
    bool machine;
    std::wstring sddl;
  } cases[] = {
      {"private, unelevated", os::FolderAccess::kPrivate, user, false, base + self},
      {"private, elevated", os::FolderAccess::kPrivate, user, true, base},
      {"private, SYSTEM", os::FolderAccess::kPrivate, "S-1-5-18", true, base},
      {"readable, unelevated", os::FolderAccess::kReadableByUsers, user, false, base + self + usersRead},
      {"readable, elevated", os::FolderAccess::kReadableByUsers, user, true, base + usersRead},
      {"account's own, unelevated", os::FolderAccess::kAccountPrivate, user, false, base + self},
      {"account's own, elevated", os::FolderAccess::kAccountPrivate, user, true, base + self},
      {"account's own, SYSTEM", os::FolderAccess::kAccountPrivate, "S-1-5-18", true, base},
  };
  for (const auto& c : cases) {
    const std::wstring sddl = os::FolderSddlFor(c.access, c.account, c.machine);
    EXPECT_TRUE(sddl == c.sddl) << c.name;
    // The text is one the system takes.
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << c.name;
    if (sd) ::LocalFree(sd);
  }
}

// The test of the folder rule on real descriptors, as GetSecurityInfo hands them over: the
// owner, the protected flag, inherited entries and what each allow entry grants.
TEST(SecureFilesWin, DescriptorsAreJudged) {
  const std::vector<std::string> trusted{"S-1-5-18", "S-1-5-32-544", "S-1-3-0", "S-1-5-21-1-2-3-500"};
  using V = os::FolderVerdict;
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kJunction = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kFileLink = FILE_ATTRIBUTE_REPARSE_POINT;
  const wchar_t kOurs[] = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
  const struct {
    const char* name;
    DWORD attributes;
    const wchar_t* sddl;
    V verdict;
  } cases[] = {
      {"our list", kDir, kOurs, V::kSound},
      {"ours, made by an elevated administrator", kDir,
       L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-500)", V::kSound},
      {"creator owner for what is made inside", kDir, L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;CO)", V::kSound},
      {"a deny entry changes nothing", kDir, L"O:SYD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)", V::kSound},
      {"a user-owned folder", kDir, L"O:S-1-5-21-9-9-9-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", V::kTakeOver},
      {"Everyone:F", kDir, L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", V::kTakeOver},
      {"users may add files", kDir, L"O:SYD:P(A;OICI;FA;;;SY)(A;;0x2;;;BU)", V::kTakeOver},
      {"users may add them to new folders", kDir, L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIIO;GW;;;BU)", V::kTakeOver},
      {"an inherited list", kDir, L"O:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", V::kTakeOver},
      {"not marked protected, nothing inherited", kDir, L"O:SYD:(A;OICI;FA;;;SY)", V::kSound},
      {"one inherited entry", kDir, L"O:SYD:P(A;OICI;FA;;;SY)(A;OICIID;0x1200a9;;;BU)", V::kTakeOver},
      {"no list at all (a NULL list)", kDir, nullptr, V::kTakeOver},
      {"a junction", kJunction, kOurs, V::kRefuse},
      {"a symlink", kFileLink, kOurs, V::kRefuse},
      {"a file", FILE_ATTRIBUTE_NORMAL, kOurs, V::kRefuse},
  };
  PSID rawSystem = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &rawSystem));
  os::UniqueLocalMem system(rawSystem);
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (c.sddl) {
      ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr)) << c.name;
    } else {
      // Built by hand: SDDL converters differ on how they write a NULL list.
      sd = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
      ASSERT_TRUE(::InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(::SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE));
      ASSERT_TRUE(::SetSecurityDescriptorOwner(sd, system.get(), FALSE));  // a trusted owner
    }
    os::UniqueLocalMem owned(sd);
    os::FolderFacts facts;
    os::OsError error;
    ASSERT_TRUE(os::FolderFactsFrom(c.attributes, sd, facts, &error)) << c.name << ": " << os::Describe(error);
    EXPECT_EQ(os::JudgeFolder(facts, trusted), c.verdict) << c.name;
  }
}

// Under Wine a folder's list is its Unix mode: "Everyone" may write a folder that is
// world-writable. Such a folder is taken over, and the list read back gives Everyone no write.
TEST(SecureFilesWin, WorldWritableFolderIsTakenOver) {
  corvane::testing::TempFolder folder("secure");
  const auto path = folder.path() / "tessarine_vpn";
  ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
  // Everyone:F added the way a user would, through the list.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
  os::UniqueLocalMem owned(sd);
  PACL open = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(sd, &present, &open, &defaulted);
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, open, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::map<std::wstring, ACCESS_MASK> allows;
  bool isProtected = false;
  ASSERT_TRUE(ReadAllows(path, allows, isProtected));
  if ((allows[L"S-1-1-0"] & FILE_ADD_FILE) == 0) GTEST_SKIP() << "this system did not keep Everyone's write access";
  EXPECT_FALSE(os::IsSecureFolder(path, nullptr));

  os::OsError error;
  ASSERT_TRUE(os::EnsureSecureFolder(path, os::FolderAccess::kPrivate, &error)) << os::Describe(error);
  allows.clear();
  ASSERT_TRUE(ReadAllows(path, allows, isProtected));
  EXPECT_EQ(allows[L"S-1-1-0"] & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC), 0u);
  EXPECT_EQ(allows[L"S-1-5-32-545"] & FILE_ADD_FILE, 0u);
  if (!corvane::testing::RunningUnderWine()) {
    EXPECT_TRUE(isProtected);
    EXPECT_TRUE(os::IsSecureFolder(path, nullptr));
  }
}

// A junction or symbolic link under a folder's name is never used, and what it leads to is
// left as it was; so is a file under that name.
TEST(SecureFilesWin, LinksAndFilesUnderTheNameAreRefused) {
  corvane::testing::TempFolder folder("secure");
  const auto target = folder.path() / "elsewhere";
  ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
  const auto file = folder.path() / "a-file";
  corvane::testing::WriteFileBytes(file, "x");
  os::OsError error;
  EXPECT_FALSE(os::EnsureSecureFolder(file, os::FolderAccess::kPrivate, &error));
  EXPECT_EQ(error.code, static_cast<unsigned long>(ERROR_CANT_ACCESS_FILE));
  EXPECT_EQ(corvane::testing::ReadFileBytes(file), "x");

  const auto link = folder.path() / "tessarine_vpn";
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) ||
      !(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system makes no symbolic links or junctions (Wine 8: CreateSymbolicLinkW and "
                    "FSCTL_SET_REPARSE_POINT are not there)";
  EXPECT_FALSE(os::IsSecureFolder(link, nullptr));
  EXPECT_FALSE(os::EnsureSecureFolder(link, os::FolderAccess::kPrivate, &error));
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(SecureFilesWin, NewFileIsCreatedNewOnly) {
  corvane::testing::TempFolder folder("secure");
  const auto path = folder.path() / "vpn_config_1.json";
  os::OsError error;
  ASSERT_TRUE(os::WriteNewFile(path, "a", &error));
  EXPECT_FALSE(os::WriteNewFile(path, "b", &error));
  EXPECT_EQ(error.code, static_cast<unsigned long>(ERROR_FILE_EXISTS));
}

}  // namespace
}  // namespace corvane
