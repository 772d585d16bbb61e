#pragma once
// Keeps the persistent "Corvane" adapter open between tunnel sessions. One per process.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/tunnel/wintun_library.h"

namespace corvane {

class WintunHolder {
 public:
  using Locator = std::function<std::filesystem::path()>;  // empty path: not found
  using LogSink = std::function<void(const std::string&)>;

  // The process-wide holder: FindWintunDll and the tunnel log.
  static WintunHolder& Instance();

  // For tests: where the library is and where the lines go.
  WintunHolder(Locator locate, LogSink log);
  // Process exit: closes a held adapter and frees the library, without lock or log.
  ~WintunHolder();
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  // Opens the adapter, or creates it; true when one is held afterwards.
  bool EnsureAdapter();
  // Gives up the held adapter so the session can bring up its own; the library stays loaded.
  void ReleaseForSession();
  // Closes a held adapter and frees the library now, so nothing is left for the static
  // destructor (a plugin library must not do this at unload). EnsureAdapter loads it again.
  void Close();

 private:
  bool EnsureLoaded();  // with the lock held
  void Unload();

  Locator locate_;
  LogSink log_;
  std::mutex lock_;
  tunnel::WintunAdapter adapter_ = nullptr;
  tunnel::WintunModule module_ = nullptr;
  tunnel::WintunCreateAdapterFn create_ = nullptr;
  tunnel::WintunOpenAdapterFn open_ = nullptr;
  tunnel::WintunCloseAdapterFn close_ = nullptr;
};

}  // namespace corvane
