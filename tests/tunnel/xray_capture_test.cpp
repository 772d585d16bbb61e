// The statistics query with a time limit: a query that never ends is killed at the limit and
// what it printed counts; one that ends gives its whole output.
#include <gtest/gtest.h>

#include <chrono>

#include "core/process/tunnel_children.h"
#include "tests/standins/standin_world.h"
#include "tests/tunnel/session_fixture.h"

namespace corvane {
namespace {

class BoundedCapture : public testing::SessionTest {};

TEST_F(BoundedCapture, HangingQueryIsKilledAtTheLimit) {
  TunnelChildren children;
  children.xrayPath = world_.xray();
  testing::ScopedEnv hang("CORVANE_XRAY_FAULT", std::string("hang"));
  std::string output = "untouched";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(children.RunXrayCapture("api statsquery -server=127.0.0.1:1", output, 300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(output, "");
  EXPECT_LT(took, std::chrono::seconds(20));  // a hang detector, not a speed figure
  EXPECT_TRUE(testing::Eventually([&] { return WorldProcesses("xray.exe").empty(); }));
}

TEST_F(BoundedCapture, QueryThatEndsGivesItsWholeOutput) {
  TunnelChildren children;
  children.xrayPath = world_.xray();
  std::string bounded, unbounded;
  ASSERT_TRUE(children.RunXrayCapture("version", bounded, 3000));
  ASSERT_TRUE(children.RunXrayCapture("version", unbounded));
  EXPECT_EQ(bounded, unbounded);
  EXPECT_NE(bounded.find("Xray 1.8.4"), std::string::npos);
  // Garbage counts as output: the totals become 0, as for any answer without counters.
  testing::ScopedEnv garbage("CORVANE_XRAY_FAULT", std::string("garbage-stats"));
  ASSERT_TRUE(children.RunXrayCapture("api statsquery -server=127.0.0.1:10086", bounded, 3000));
  EXPECT_NE(bounded.find("<garbage>"), std::string::npos);
}

TEST_F(BoundedCapture, NoXrayNoQuery) {
  TunnelChildren children;
  std::string output = "untouched";
  EXPECT_FALSE(children.RunXrayCapture("version", output, 3000));
  EXPECT_EQ(output, "untouched");
}

}  // namespace
}  // namespace corvane
