// Who may drive the running session, as a table.
#include "service/session_owner.h"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

// known follows whether user is non-empty, so Caller("") is an unidentified peer. accountName
// repeats user.
ipc::PeerIdentity Caller(const std::string& user, bool administrator = false) {
  ipc::PeerIdentity caller;
  caller.known = !user.empty();
  caller.user = user;
  caller.accountName = user;
  caller.administrator = administrator;
  return caller;
}

// One table row: caller sends command while running says whether a session runs, and owner names
// who owns it. refusal is the exact text RefusalFor must return, and empty means allowed.
struct OwnerCase {
  const char* name;
  std::uint32_t command;
  ipc::PeerIdentity caller;
  std::string owner;
  bool running;
  std::string refusal;
};

class SessionOwnerTable : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(SessionOwnerTable, Decides) {
  const OwnerCase& c = GetParam();
  // SessionOwner receives owner for both of its fields.
  EXPECT_EQ(RefusalFor(c.command, c.caller, SessionOwner{c.owner, c.owner}, c.running), c.refusal);
}

// The rows pair codes with names: 1 ping, 2 start or replace, 3 stop, 4 status, and 9 is unlisted.
// Identified callers pass when nothing runs or the owner is empty. An unidentified caller is
// refused only for 2 and 3. Code 9 gets an empty result from RefusalFor. The lambda names each
// case by its name field, which must therefore be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionOwnerTable,
    ::testing::Values(OwnerCase{"OtherUserStops", 3, Caller("B"), "A", true, kNotYourSession},
                      OwnerCase{"OtherUserReplaces", 2, Caller("B"), "A", true, kNotYourSession},
                      OwnerCase{"OwnerStops", 3, Caller("A"), "A", true, ""},
                      OwnerCase{"OwnerReplaces", 2, Caller("A"), "A", true, ""},
                      OwnerCase{"AdministratorStops", 3, Caller("C", true), "A", true, ""},
                      OwnerCase{"NothingRunsAnyoneStarts", 2, Caller("B"), "A", false, ""},
                      OwnerCase{"NoOwnerYet", 3, Caller("B"), "", true, ""},
                      OwnerCase{"StatusForAll", 4, Caller("B"), "A", true, ""},
                      OwnerCase{"PingForAll", 1, Caller("B"), "A", true, ""},
                      OwnerCase{"PingUnidentified", 1, Caller(""), "A", true, ""},
                      OwnerCase{"UnidentifiedStarts", 2, Caller(""), "", false, kCallerUnknown},
                      OwnerCase{"UnidentifiedStops", 3, Caller(""), "", false, kCallerUnknown},
                      OwnerCase{"UnknownCodeReachesItsOwnRefusal", 9, Caller(""), "A", true, ""}),
    [](const ::testing::TestParamInfo<OwnerCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane::service
