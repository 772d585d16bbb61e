#pragma once
// One session's hold on the account's system proxy: the setting as the user had it is kept
// (and journaled, so a killed process is undone by the next one) before the proxy is pointed
// at the local inbound, and put back at the end unless the user has changed it since.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/proxy/system_proxy.h"

namespace corvane {

class SystemProxyOverride {
 public:
  enum class Undo {
    kNothing,       // nothing was pointed anywhere
    kRestored,      // the user's setting is back
    kLeftUsersOwn,  // the user changed it meanwhile: theirs stays
    kFailed,        // the system refused the restore
  };

  // Reads the setting as it is (unless a hold is already on: the user's setting stays the one
  // to restore), records it under `journalOwner` in this process's session journal, then points
  // the proxy at localhost:port. False when the system refused the new setting.
  bool Apply(std::uint16_t port, LocalProxyKind kind, const char* journalOwner, SystemProxyTexts& texts);
  // Ends the hold: the user's setting is written back when the proxy still points where Apply
  // pointed it. The journal entry is the caller's to forget.
  Undo Restore();
  bool Held() const;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  SystemProxySettings previous_;
  std::string ours_;  // the server text Apply wrote
};

}  // namespace corvane
