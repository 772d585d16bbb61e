/*
 * Keeps one session's hold on the system proxy, guarded by a mutex. Apply saves the user's setting
 * once and journals it together with the server text it is about to write, then sets the proxy.
 * Restore writes the saved setting back only when the proxy still carries that same text.
 */
#include "core/proxy/system_proxy_override.h"

#include "core/journal/journal_os.h"
#include "core/journal/session_journal.h"

namespace corvane {

bool SystemProxyOverride::Apply(std::uint16_t port, LocalProxyKind kind, const char* journalOwner,
                                SystemProxyTexts& texts) {
  std::lock_guard<std::mutex> lock(mutex_);
  // While a hold is on, the current setting is one Apply wrote, so the first saved setting stays
  // the one to restore.
  if (!held_) {
    previous_ = SystemProxySettings{};
    // An unreadable setting is saved as direct access with empty texts, so a later restore turns
    // the proxy off.
    if (!ReadSystemProxy(previous_)) previous_ = SystemProxySettings{kProxyFlagsDirect, "", ""};
  }
  const std::string ours = ProxyServerText("localhost", port, kind);
  // Recorded before the change, so a process killed right after it is undone all the same.
  journal::ProcessJournal().Add(journal::ProxyEntry(
      journalOwner, {journal::CurrentAccount(), previous_.flags, previous_.server, previous_.bypass, ours}));
  if (!SetSystemProxy("localhost", port, texts, kind)) return false;
  held_ = true;
  ours_ = ours;
  return true;
}

SystemProxyOverride::Undo SystemProxyOverride::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return Undo::kNothing;
  // The hold ends here even when the restore is skipped or fails, so a second Restore returns
  // kNothing.
  held_ = false;
  SystemProxySettings now;
  // Ours only while the proxy flag is set and the server equals what Apply wrote; switching the
  // proxy off or naming another server keeps the user's choice.
  const bool stillOurs = ReadSystemProxy(now) && (now.flags & kProxyFlagsProxy) != 0 && now.server == ours_;
  if (!stillOurs) return Undo::kLeftUsersOwn;
  return RestoreSystemProxy(previous_) ? Undo::kRestored : Undo::kFailed;
}

bool SystemProxyOverride::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace corvane
