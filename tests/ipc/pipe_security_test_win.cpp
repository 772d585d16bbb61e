// The security of the control pipe as the system holds it for an instance really created
// (Wine does not enforce pipe DACLs, so access itself cannot be tried here).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/os/handle_win.h"
#include "core/os/text_win.h"
#include "ipc/pipe_transport.h"

namespace corvane::ipc {
namespace {

struct Ace {
  BYTE type;
  std::wstring sid;
  ACCESS_MASK mask;
  bool operator==(const Ace& other) const { return type == other.type && sid == other.sid && mask == other.mask; }
};

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"<unreadable>";
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

struct PipeSecurity {
  DWORD error = 0;
  bool hasDacl = false;
  std::vector<Ace> aces;
  std::wstring owner;
};

// The DACL and owner read back from the pipe object behind `pipeName` (through a handle
// that asks for nothing but the right to read its security).
PipeSecurity ReadBack(const std::string& pipeName) {
  PipeSecurity result;
  os::UniqueFile handle(::CreateFileW(os::Utf8ToWide(pipeName).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  if (!handle) {
    result.error = ::GetLastError();
    return result;
  }
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  result.error = ::GetSecurityInfo(handle.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor);
  if (result.error != ERROR_SUCCESS) return result;
  os::UniqueLocalMem keep(descriptor);
  result.hasDacl = dacl != nullptr;
  if (owner) result.owner = SidText(owner);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) break;
    // Allowed and denied ACEs share one layout.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    result.aces.push_back({allowed->Header.AceType, SidText(&allowed->SidStart), allowed->Mask});
  }
  return result;
}

std::string UniquePipeName() {
  return "\\\\.\\pipe\\CorvaneTunnelSecurity-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(PipeSecurity, CreatedInstanceCarriesTheDescriptor) {
  const std::string name = UniquePipeName();
  os::OsError error;
  auto instance = CreatePipeInstance(name, {}, &error);
  ASSERT_TRUE(instance) << Describe(error);
  const PipeSecurity security = ReadBack(name);
  if (security.error == ERROR_CALL_NOT_IMPLEMENTED || security.error == ERROR_NOT_SUPPORTED)
    GTEST_SKIP() << "this system cannot read back a named pipe's security (error " << security.error << ")";
  ASSERT_EQ(security.error, 0u);
  ASSERT_TRUE(security.hasDacl);
  const std::vector<Ace> expected = {
      {ACCESS_DENIED_ACE_TYPE, L"S-1-5-2", GENERIC_ALL},     // network logons
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-18", GENERIC_ALL},   // SYSTEM
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-32-545", 0x12019b},  // Builtin Users
      {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-11", 0x12019b},      // Authenticated Users
  };
  EXPECT_TRUE(security.aces == expected);
  for (std::size_t i = 0; i < security.aces.size(); ++i) {
    EXPECT_TRUE(i < expected.size() && security.aces[i] == expected[i])
        << i << ": type " << int(security.aces[i].type) << " mask " << std::hex << security.aces[i].mask;
    if (security.aces[i].type == ACCESS_ALLOWED_ACE_TYPE && security.aces[i].sid != L"S-1-5-18")
      EXPECT_EQ(security.aces[i].mask & FILE_CREATE_PIPE_INSTANCE, 0u) << "users must not create instances";
  }
  EXPECT_TRUE(security.owner == L"S-1-5-32-544");  // Administrators
}

// Without the descriptor the system's default applies: the read-back sees the difference.
TEST(PipeSecurity, InstanceWithoutTheDescriptorHasTheDefault) {
  const std::string name = UniquePipeName();
  auto instance = CreatePipeInstance(name, PipeCreateOptions{false}, nullptr);
  ASSERT_TRUE(instance);
  const PipeSecurity security = ReadBack(name);
  if (security.error == ERROR_CALL_NOT_IMPLEMENTED || security.error == ERROR_NOT_SUPPORTED)
    GTEST_SKIP() << "this system cannot read back a named pipe's security (error " << security.error << ")";
  ASSERT_EQ(security.error, 0u);
  for (const auto& ace : security.aces) EXPECT_NE(ace.type, ACCESS_DENIED_ACE_TYPE);
}

}  // namespace
}  // namespace corvane::ipc
