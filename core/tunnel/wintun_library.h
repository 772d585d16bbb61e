#pragma once
// Loading wintun.dll by full path and looking up its entries (dlopen on the stand-in target).
#include <filesystem>
#include <string>

namespace corvane::tunnel {

// Opaque handles: the loaded module and an adapter returned by the library.
using WintunModule = void*;
using WintunAdapter = void*;

// The three entries the holder uses; on x64 and arm64 Windows the WINAPI convention is the
// default one, so these types match the library's exports.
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
