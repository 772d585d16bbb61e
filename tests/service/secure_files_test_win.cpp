// The access list a created folder really carries, read back from the file system.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>

#include "core/os/secure_files.h"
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
  } cases[] = {{"temp", os::FolderAccess::kPrivate, false}, {"logs", os::FolderAccess::kReadableByUsers, true}};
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
    EXPECT_EQ(allows.count(L"S-1-1-0"), 0u) << "Everyone must not appear";
  }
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
