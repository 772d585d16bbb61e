#pragma once
// Owning Win32 handle types; each kind has its own invalid value.
#include <windows.h>

#include "core/os/unique_resource.h"

namespace corvane::os {

// Process, thread, event, mutex handles: NULL is invalid.
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { ::CloseHandle(h); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// Files and pipes: INVALID_HANDLE_VALUE is invalid.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Type h) noexcept { ::CloseHandle(h); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

struct LibraryTraits {
  using Type = HMODULE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { ::FreeLibrary(h); }
};
using UniqueLibrary = UniqueResource<LibraryTraits>;

// Memory from LocalAlloc (security descriptors from the SDDL converter, FormatMessage buffers).
struct LocalMemTraits {
  using Type = HLOCAL;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { ::LocalFree(h); }
};
using UniqueLocalMem = UniqueResource<LocalMemTraits>;

// Service control manager and service handles: NULL is invalid.
struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type h) noexcept { ::CloseServiceHandle(h); }
};
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

// A started process: process and thread handles are closed together.
struct ProcessHandles {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD pid = 0;
};

}  // namespace corvane::os
