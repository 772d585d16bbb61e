/*
 * Keeps one Wintun adapter handle for the whole process. The library is loaded on first need
 * through the locator. Its three entries are looked up once, and the named adapter is opened, or
 * created when opening fails. EnsureAdapter, ReleaseForSession and Close each take `lock_`. The
 * library is freed only by Close, by the destructor, or when an entry is missing, so a session can
 * give up the adapter and a later EnsureAdapter only has to reopen it.
 */
#include "core/tunnel/wintun_holder.h"

#include "core/assets/asset_finder.h"
#include "core/log/tunnel_log.h"
#include "core/os/error.h"

namespace corvane {

namespace {
constexpr wchar_t kAdapterName[] = L"Corvane";
constexpr wchar_t kTunnelType[] = L"Corvane WinTUN";
}  // namespace

WintunHolder& WintunHolder::Instance() {
  static WintunHolder holder(&FindWintunDll, &TunnelLog);
  return holder;
}

WintunHolder::WintunHolder(Locator locate, LogSink log) : locate_(std::move(locate)), log_(std::move(log)) {}

WintunHolder::~WintunHolder() {
  // close_ lives inside the module, so the adapter has to be closed before Unload frees the
  // library.
  if (adapter_ != nullptr && close_ != nullptr) {
    close_(adapter_);
    adapter_ = nullptr;
  }
  Unload();
}

bool WintunHolder::EnsureLoaded() {
  // A loaded module means every entry was resolved, because a failed lookup unloads and clears
  // module_. The next call then tries loading again.
  if (module_ != nullptr) return create_ != nullptr && open_ != nullptr && close_ != nullptr;
  // With no locator, the path is empty and the call fails as "not found".
  const std::filesystem::path path = locate_ ? locate_() : std::filesystem::path();
  if (path.empty()) {
    log_("WintunHolder: wintun.dll not found");
    return false;
  }
  unsigned long error = 0;
  module_ = tunnel::LoadWintunModule(path, &error);
  if (module_ == nullptr) {
    log_("WintunHolder: LoadLibrary failed: " + std::to_string(error));
    return false;
  }
  create_ = reinterpret_cast<tunnel::WintunCreateAdapterFn>(
      tunnel::WintunModuleEntry(module_, "WintunCreateAdapter"));
  open_ = reinterpret_cast<tunnel::WintunOpenAdapterFn>(
      tunnel::WintunModuleEntry(module_, "WintunOpenAdapter"));
  close_ = reinterpret_cast<tunnel::WintunCloseAdapterFn>(
      tunnel::WintunModuleEntry(module_, "WintunCloseAdapter"));
  // All three entries are required. If any one is missing, everything is dropped so a later call
  // starts from scratch.
  if (create_ == nullptr || open_ == nullptr || close_ == nullptr) {
    log_("WintunHolder: missing Wintun exports");
    Unload();
    return false;
  }
  log_("WintunHolder: loaded " + tunnel::WintunPathText(path));
  return true;
}

void WintunHolder::Unload() {
  if (module_ != nullptr) tunnel::FreeWintunModule(module_);
  module_ = nullptr;
  create_ = nullptr;
  open_ = nullptr;
  close_ = nullptr;
}

bool WintunHolder::EnsureAdapter() {
  std::lock_guard<std::mutex> guard(lock_);
  if (adapter_ != nullptr) return true;
  if (!EnsureLoaded()) return false;
  // Opening first reuses an adapter of that name that already exists. Creating is the fallback.
  adapter_ = open_(kAdapterName);
  if (adapter_ == nullptr) adapter_ = create_(kAdapterName, kTunnelType, nullptr);
  if (adapter_ == nullptr) {
    // The code is read straight after the failed create, before the logging can change it.
    const unsigned long error = os::LastErrorCode();
    log_("WintunHolder: could not create/open Corvane adapter: " + std::to_string(error));
    return false;
  }
  log_("WintunHolder: persistent Corvane adapter ready");
  return true;
}

void WintunHolder::ReleaseForSession() {
  std::lock_guard<std::mutex> guard(lock_);
  if (adapter_ != nullptr && close_ != nullptr) {
    close_(adapter_);
    adapter_ = nullptr;
  }
  // The line is logged even when no adapter was held.
  log_("WintunHolder: released adapter for VPN session");
}

void WintunHolder::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (adapter_ != nullptr && close_ != nullptr) {
    close_(adapter_);
    adapter_ = nullptr;
  }
  // The adapter is closed before Unload, for the same reason as in the destructor.
  Unload();
}

}  // namespace corvane
