/*
 * Makes FIFOs with mkfifo, and runs programs as the account 65534 through a setpriv prefix. It
 * also hands folders to that account and takes them back. Handing a folder over and the prefix
 * need root, and each helper reports failure or returns empty otherwise.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "tests/journal/plant.h"

namespace corvane::testing {

namespace {
constexpr uid_t kNobody = 65534;
}

bool MakeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool GiveToAnotherAccount(const std::filesystem::path& folder) {
  return ::geteuid() == 0 && ::chown(folder.c_str(), kNobody, kNobody) == 0;
}

void TakeBack(const std::filesystem::path& folder) {
  if (::chown(folder.c_str(), ::geteuid(), ::getegid()) != 0) {
  }
}

std::string AsAnotherAccount() {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return {};
  return "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
}

}  // namespace corvane::testing
