#include "service/session_owner.h"

#include "ipc/protocol.h"

namespace corvane::service {

std::string RefusalFor(std::uint32_t command, const ipc::PeerIdentity& caller, const SessionOwner& owner,
                       bool running) {
  const bool drives = command == static_cast<std::uint32_t>(ipc::Command::Start) ||
                      command == static_cast<std::uint32_t>(ipc::Command::Stop);
  if (!drives) return {};
  // Acting for somebody the system cannot name would make every session anybody's.
  if (!caller.known || caller.user.empty()) return kCallerUnknown;
  if (!running || owner.user.empty() || caller.administrator || caller.user == owner.user) return {};
  return kNotYourSession;
}

}  // namespace corvane::service
