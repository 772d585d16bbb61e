// Wine does not enforce pipe DACLs, so the descriptor itself is checked here.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/os/handle_win.h"
#include "core/os/text_win.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {
namespace {

TEST(PipeSecurity, DescriptorConvertsWithExpectedAces) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(os::Utf8ToWide(kPipeSddl).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr));
  os::UniqueLocalMem owner(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 4);

  struct Expected {
    BYTE type;
    const wchar_t* sid;
    ACCESS_MASK mask;
  } expected[] = {
      {ACCESS_DENIED_ACE_TYPE, L"S-1-5-2", GENERIC_ALL},       // network logons
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-18", GENERIC_ALL},     // SYSTEM
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-32-545", 0x12019b},    // Builtin Users
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-11", 0x12019b},        // Authenticated Users
  };
  for (DWORD i = 0; i < 4; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, expected[i].type) << i;
    // Allowed and denied ACEs share one layout.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Mask, expected[i].mask) << i;
    if (i >= 2) {
      EXPECT_EQ(allowed->Mask & FILE_CREATE_PIPE_INSTANCE, 0u) << "users must not create instances";
    }
    wchar_t* sidText = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&allowed->SidStart, &sidText));
    EXPECT_EQ(std::wstring(sidText), expected[i].sid) << i;
    ::LocalFree(sidText);
  }
  PSID ownerSid = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &ownerSid, &defaulted));
  wchar_t* ownerText = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(ownerSid, &ownerText));
  EXPECT_EQ(std::wstring(ownerText), L"S-1-5-32-544");  // Administrators
  ::LocalFree(ownerText);
}

}  // namespace
}  // namespace corvane::ipc
