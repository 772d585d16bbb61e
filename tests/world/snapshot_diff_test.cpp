/*
 * Checks SnapshotDiff against hand-built snapshots: route exceptions, lines that are gone or new,
 * a section only one side has, and an "errors" section that keeps a snapshot from ever matching,
 * even itself.
 */
#include <gtest/gtest.h>

#include "tests/world/world.h"

namespace corvane::world {
namespace {

// Wraps a section map in a Snapshot so each case reads as a literal.
Snapshot Of(std::map<std::string, std::vector<std::string>> sections) { return Snapshot{std::move(sections)}; }

TEST(SnapshotDiff, NamesEachLineGoneOrNewAndSkipsTheExceptedRoutes) {
  const Snapshot before = Of({{"routes", {"default via 192.0.2.1 dev eth0 metric 5 "}}, {"dns", {}}});
  struct Case {
    const char* name;
    Snapshot after;
    SnapshotExcept except;
    std::string diff;
  };
  // Expected diffs list sections in map order, so "dns" comes before "routes", and each line ends
  // in "\n". Route lines keep their trailing space because the compared text must match exactly.
  const Case cases[] = {
      {"equal", before, {}, ""},
      {"kept subnet route excepted",
       Of({{"routes", {"192.168.0.0/16 via 192.0.2.1 dev eth0 metric 1 ", "default via 192.0.2.1 dev eth0 metric 5 "}}, {"dns", {}}}),
       {{"192.168.0.0/16"}},
       ""},
      {"kept subnet route reported",
       Of({{"routes", {"192.168.0.0/16 via 192.0.2.1 dev eth0 metric 1 ", "default via 192.0.2.1 dev eth0 metric 5 "}}, {"dns", {}}}),
       {},
       "routes: + 192.168.0.0/16 via 192.0.2.1 dev eth0 metric 1 \n"},
      {"typed route excepted by its destination",
       Of({{"routes", {"local 10.0.85.2 dev Corvane table local", "default via 192.0.2.1 dev eth0 metric 5 "}}, {"dns", {}}}),
       {{"10.0.85.2"}},
       ""},
      {"a gone route and a left DNS line",
       Of({{"routes", {}}, {"dns", {"Corvane 8.8.8.8"}}}),
       {},
       "dns: + Corvane 8.8.8.8\nroutes: - default via 192.0.2.1 dev eth0 metric 5 \n"},
      {"a new section", Of({{"routes", {"default via 192.0.2.1 dev eth0 metric 5 "}}, {"dns", {}}, {"temp", {"tessarine_vpn/vpn_config_1.json"}}}),
       {},
       "temp: + tessarine_vpn/vpn_config_1.json\n"},
  };
  // Each failure is tagged with the case name, so one bad case does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(SnapshotDiff(before, c.after, c.except), c.diff) << c.name;
}

TEST(SnapshotDiff, SnapshotsThatCouldNotBeTakenNeverMatch) {
  const Snapshot failed = Of({{"errors", {"tables: no helper"}}});
  // Both sides carry the same error line, yet each is reported once as "before:" and once as
  // "after:" rather than cancelling out.
  EXPECT_EQ(SnapshotDiff(failed, failed), "errors: before: tables: no helper\nerrors: after: tables: no helper\n");
}

}  // namespace
}  // namespace corvane::world
