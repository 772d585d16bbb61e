#pragma once
// Who may drive the running session: the account that started it, or an administrator.
// "ping" and "status" stay open to every local user. Pure; the caller keeps the state.
#include <cstdint>
#include <string>

#include "ipc/pipe_transport.h"

namespace corvane::service {

inline constexpr char kNotYourSession[] = "The VPN session belongs to another user.";
inline constexpr char kCallerUnknown[] = "Cannot identify the caller of the Corvane tunnel service.";

struct SessionOwner {
  std::string user;         // PeerIdentity::user of the account that started it
  std::string accountName;  // for log lines
};

// Empty when `caller` may send `command` while `running` tells whether a session of `owner`
// is running; otherwise the refusal's message.
std::string RefusalFor(std::uint32_t command, const ipc::PeerIdentity& caller, const SessionOwner& owner,
                       bool running);

}  // namespace corvane::service
