// Before main, while the test program has one thread: as root, the program moves into a
// network namespace of its own, so the sessions' ports and tun2socks's device stay inside it
// and tests running beside it cannot collide with them.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace {
const bool kPrivateNetwork = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}();
}  // namespace
