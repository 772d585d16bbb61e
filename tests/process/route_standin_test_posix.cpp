// The route stand-in applies ADD and DELETE to the real table of a private network namespace.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/standins/standin_world.h"

namespace corvane {
namespace {

// Runs the script with /bin/sh through popen and returns everything it printed; if popen fails the
// result is empty, which the callers treat as failure.
std::string RunShell(const std::string& script) {
  std::string out;
  if (std::FILE* pipe = ::popen(script.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(RouteStandin, AddAndDeleteChangeTheNamespaceTable) {
  testing::StandinWorld world;
  // Making a network namespace needs rights the runner may lack; without them the test is skipped,
  // not failed.
  if (RunShell("unshare -n true 2>/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "no network namespaces here";
  const std::string out = RunShell(
      "unshare -n sh -c 'ip tuntap add d0 mode tun && ip addr add 10.9.0.1/24 dev d0 && ip link set d0 up && "
      "CORVANE_STANDIN_APPLY_ROUTES=1 route ADD 10.20.0.0 MASK 255.255.0.0 10.9.0.2 METRIC 5 && "
      "ip -4 route show && echo --- && "
      "CORVANE_STANDIN_APPLY_ROUTES=1 route DELETE 10.20.0.0 MASK 255.255.0.0 10.9.0.2 && ip -4 route show' 2>&1");
  const auto split = out.find("---");
  ASSERT_NE(split, std::string::npos) << out;
  EXPECT_NE(out.substr(0, split).find("10.20.0.0/16 via 10.9.0.2 dev d0 metric 5"), std::string::npos) << out;
  EXPECT_EQ(out.find("10.20.0.0/16", split), std::string::npos) << out;
  const auto calls = world.Calls();
  // The ADD and the DELETE were both recorded, in that order.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "route ADD 10.20.0.0 MASK 255.255.0.0 10.9.0.2 METRIC 5");
}

}  // namespace
}  // namespace corvane
