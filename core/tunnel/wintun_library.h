#pragma once
// Loading wintun.dll by full path and looking up its entries (dlopen on the stand-in target).
#include <filesystem>
#include <string>

namespace corvane::tunnel {

// Opaque handles: the loaded module and an adapter returned by the library.
using WintunModule = void*;
using WintunAdapter = void*;

// The three entries the holder uses. These types carry the compiler's default calling
// convention, which is the library's WINAPI one only on x64 Windows: a 32-bit build would
// call __stdcall exports as __cdecl, and an ARM64 or ARM64EC build needs another wintun.dll.
// Such a build stops here instead of calling through a wrong signature.
// (The stand-in target loads a stand-in library built with the same convention.)
#if !defined(_WIN32)
inline constexpr bool kWintunCallsMatchThisBuild = true;
#elif (defined(_M_X64) || defined(__x86_64__)) && !defined(_M_ARM64EC)
inline constexpr bool kWintunCallsMatchThisBuild = sizeof(void*) == 8;
#else
inline constexpr bool kWintunCallsMatchThisBuild = false;
#endif
static_assert(kWintunCallsMatchThisBuild, "wintun.dll entries are declared for x64 Windows only: build for x64");

using WintunCreateAdapterFn = WintunAdapter (*)(const wchar_t* name, const wchar_t* tunnelType,
                                                const void* requestedGuid);
using WintunOpenAdapterFn = WintunAdapter (*)(const wchar_t* name);
using WintunCloseAdapterFn = void (*)(WintunAdapter adapter);

// Null on failure, with the system error code in *error.
WintunModule LoadWintunModule(const std::filesystem::path& path, unsigned long* error);
// Any entry; cast to its real type before calling. Null when there is no such export.
using WintunEntry = void (*)();
WintunEntry WintunModuleEntry(WintunModule module, const char* name);
void FreeWintunModule(WintunModule module);
// The path as a narrow text (the ANSI code page on Windows) for the log.
std::string WintunPathText(const std::filesystem::path& path);

}  // namespace corvane::tunnel
