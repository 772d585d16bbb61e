// The probes against a real IP stack. The driver script builds one topology per run inside a
// private network namespace and names it in CORVANE_NET_CASE; without it these tests skip.
#include <gtest/gtest.h>

#include <regex>

#include "core/log/tunnel_log.h"
#include "core/net/connect_diagnostics.h"
#include "core/net/route_probes.h"
#include "tests/net/ipconfig_standin.h"
#include "tests/support/test_support.h"

namespace corvane {
namespace {

// Expected results for one topology the driver script can build, looked up by name; every field is
// compared with a probe result or a report line, some only natively.
struct Topology {
  const char* name;
  bool listed;        // "Corvane" exists (with 10.0.85.2)
  bool routePresent;  // tunnel default route
  // Whether the tunnel's default route wins on metric; checked against TunnelDefaultRouteWins and
  // the default_metric_wins report line.
  bool wins;
  bool bestViaTunnel;  // Wine's GetBestRoute ignores metrics: asserted there only for one default route
  const char* gateway;
  std::vector<std::string> ipconfig;  // what the ipconfig stand-in prints
  bool ipv6;                          // Wine lists no IPv6 routes: asserted natively only
  std::vector<std::string> defaults;  // "via <hop> metric <m>" in table order
};

// A function-local static, built once, so the pointer the test keeps into it stays valid for the
// whole test.
const std::vector<Topology>& Topologies() {
  static const std::vector<Topology> all = {
      {"no_adapter", false, true, true, true, "10.1.0.1", {}, false,
       {"10.0.85.1 metric=1", "10.1.0.1 metric=5"}},
      {"wrong_case", false, false, false, false, "10.0.85.9", {}, false,
       {"10.0.85.9 metric=1", "10.1.0.1 metric=5"}},
      {"tie", true, true, true, false, "10.1.0.1", {}, false,
       {"10.1.0.1 metric=1", "10.0.85.1 metric=1"}},
      {"tunnel_loses", true, true, false, false, "10.1.0.1", {}, false,
       {"10.1.0.1 metric=1", "10.0.85.1 metric=5"}},
      {"tunnel_wins", true, true, true, true, "10.1.0.1", {}, false,
       {"10.0.85.1 metric=1", "10.1.0.1 metric=5"}},
      {"two_physical", false, false, false, false, "10.2.0.1", {}, false,
       {"10.2.0.1 metric=3", "10.1.0.1 metric=7"}},
      {"two_physical_equal", false, false, false, false, "10.2.0.1", {}, false,
       {"10.2.0.1 metric=4", "10.1.0.1 metric=4"}},
      {"tunnel_only", true, true, true, true, "", {}, false, {"10.0.85.1 metric=2"}},
      {"tunnel_only_fallback", true, true, true, true, "10.9.0.1",
       {"Windows IP Configuration", "   Default Gateway . . . . . . . . . : 10.9.0.1"}, false,
       {"10.0.85.1 metric=2"}},
      {"ipv6", false, false, false, false, "10.1.0.1", {}, true, {"10.1.0.1 metric=5"}},
      {"empty", false, false, false, false, "", {}, false, {}},
  };
  return all;
}

// The real stack, with the "diag:" lines kept for the test.
class CapturingEnv : public net::SystemNetProbeEnv {
 public:
  // Log is const in the base interface, so lines is mutable to let the probes append to it through
  // a const env.
  void Log(const std::string& line) const override { lines.push_back(line); }
  mutable std::vector<std::string> lines;
};

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// One run checks one topology: the single probes, then the report block, then the process-wide
// probes and the tunnel log.
TEST(RealStack, ProbesAndReportMatchTheTopology) {
  const auto caseName = os::GetEnv("CORVANE_NET_CASE");
  if (!caseName) GTEST_SKIP() << "run per topology by run_netns_cases.sh";
  const Topology* t = nullptr;
  // The loop has no break, so if two rows shared a name the last one would be used.
  for (const auto& candidate : Topologies()) {
    if (*caseName == candidate.name) t = &candidate;
  }
  ASSERT_NE(t, nullptr) << "unknown topology " << *caseName;
  // Under Wine the best-route and IPv6 checks are narrowed below, and the report's IPv6 line is
  // expected as no.
  const bool wine = testing::RunningUnderWine();

  // The gateway fallback runs "ipconfig": ours comes first on PATH.
  testing::TempFolder bin("ipconfig");
  testing::WriteIpconfigStandin(bin.path(), t->ipconfig);
  testing::ScopedEnv path("PATH", bin.path().string() + testing::PathListSeparator() +
                                      os::GetEnv("PATH").value_or(""));

  CapturingEnv env;
  // Index 0 stands for "not found", so a non-zero index must match listed.
  const std::uint32_t index = net::FindTunnelAdapterIndex(env);
  EXPECT_EQ(index != 0, t->listed);
  EXPECT_EQ(net::TunnelAdapterPresent(env), t->listed);
  EXPECT_EQ(net::TunnelAdapterHasAddress(env), t->listed);
  EXPECT_EQ(net::TunnelDefaultRoutePresent(env), t->routePresent);
  EXPECT_EQ(net::TunnelDefaultRouteWins(env), t->wins);
  const bool best = net::BestRouteUsesTunnel(env);
  // With zero or one default route there is no metric to ignore, so only then can the Wine result
  // be compared.
  if (!wine || t->defaults.size() <= 1) {
    EXPECT_EQ(best, t->bestViaTunnel);
  }
  // Under Wine only topologies without IPv6 are checked, because there the probe must say no.
  if (!wine || !t->ipv6) {
    EXPECT_EQ(net::IPv6DefaultRoutePresent(env), t->ipv6);
  }
  // Cleared so the check below sees only what GetPhysicalGateway logged, not the earlier probes'
  // lines.
  env.lines.clear();
  const std::string gateway = net::GetPhysicalGateway(env);
  EXPECT_EQ(gateway, t->gateway);
  if (!t->ipconfig.empty()) {
    EXPECT_EQ(env.lines, std::vector<std::string>{"diag: gateway from ipconfig fallback=10.9.0.1"});
  } else {
    EXPECT_TRUE(env.lines.empty());
  }

  // The report: fixed lines from the same probes, then the real default routes.
  env.lines.clear();
  // The bypass IP is passed only when the adapter is listed, which is also the only case where a
  // server_bypass_ip line is expected.
  net::WriteConnectDiagnostics(env, gateway, t->listed ? "10.1.0.77" : "");
  const auto& lines = env.lines;
  // Shortest report: begin, entries 1 to 8, the count line and the end marker, with no bypass line
  // and no default routes, makes 11.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "=== connect diagnostics begin ===");
  EXPECT_EQ(lines.back(), "=== connect diagnostics end ===");
  EXPECT_EQ(lines[1], std::string("diag: adapter_listed=") + YesNo(t->listed));
  EXPECT_EQ(lines[2], std::string("diag: adapter_ip_10.0.85.2=") + YesNo(t->listed));
  EXPECT_EQ(lines[3], std::string("diag: default_listed_Corvane=") + YesNo(t->routePresent));
  EXPECT_EQ(lines[4], std::string("diag: default_metric_wins=") + YesNo(t->wins));
  const std::regex bestLine(R"(diag: best_route 1\.0\.0\.1 via \d+\.\d+\.\d+\.\d+ if=\d+ metric=\d+)");
  const std::regex failedLine(R"(diag: GetBestRoute\(1\.0\.0\.1\) failed err=\d+ \(ignored if table metric wins\))");
  // With an empty route table GetBestRoute has nothing to return, so the report carries the
  // failure line instead of a best_route line.
  if (t->defaults.empty()) {
    EXPECT_TRUE(std::regex_match(lines[5], failedLine)) << lines[5];
  } else {
    EXPECT_TRUE(std::regex_match(lines[5], bestLine)) << lines[5];
  }
  EXPECT_EQ(lines[6], std::string("diag: best_route_via_Corvane=") + YesNo(best));
  size_t next = 7;
  // Under Wine the report must say no even for the ipv6 topology, matching the skipped assertion
  // above.
  EXPECT_EQ(lines[next++], std::string("diag: ipv6_default_present=") + YesNo(t->ipv6 && !wine));
  EXPECT_EQ(lines[next++], "diag: physical_gateway=" + (gateway.empty() ? "(empty)" : gateway));
  if (t->listed) {
    EXPECT_EQ(lines[next++], "diag: server_bypass_ip=10.1.0.77");
  }

  const std::regex defaultLine(R"(diag: IPv4 default via (\S+) if=(\d+) metric=(\d+))");
  std::vector<std::string> defaults;
  // Stops two short of the end, leaving the count line and the end marker; every line in between
  // must be a default-route line or the test aborts.
  for (; next + 2 < lines.size(); ++next) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[next], m, defaultLine)) << lines[next];
    // Interface index 0 would mean "no adapter"; every reported default route must name a real
    // interface.
    EXPECT_NE(m[2].str(), "0");
    // Rebuilt as "<hop> metric=<m>", dropping the interface, so it compares directly with
    // Topology::defaults in table order.
    defaults.push_back(m[1].str() + " metric=" + m[3].str());
  }
  EXPECT_EQ(defaults, t->defaults);
  EXPECT_EQ(lines[next], "diag: IPv4 default route count=" + std::to_string(t->defaults.size()));

  // The process-wide probes read the same stack and write the same block to the tunnel log.
  // (Under Wine the log belongs to this run's private prefix.)
  testing::TempFolder programData("netlog");
  testing::ScopedEnv programDataEnv("CORVANE_PROGRAMDATA", programData.path().string());
  // Read before the probes run, so that only the bytes they append are compared; the earlier
  // content is cut off by its length.
  const std::string before = testing::ReadFileBytes(log::CurrentLogPath());
  // The overloads without an env must give the same answers as the env-based probes above.
  EXPECT_EQ(FindTunnelAdapterIndex(), index);
  EXPECT_EQ(TunnelAdapterPresent(), t->listed);
  EXPECT_EQ(TunnelDefaultRouteWins(), t->wins);
  EXPECT_EQ(GetPhysicalGateway(), gateway);
  WriteConnectDiagnostics(gateway, t->listed ? "10.1.0.77" : "");
  const std::string added = testing::ReadFileBytes(log::CurrentLogPath()).substr(before.size());
  std::vector<std::string> logged;
  // A log line is a timestamp then the text; the lazy capture lets a trailing carriage return fall
  // outside the group, and unstamped lines are skipped.
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*?)\r?)");
  size_t start = 0;
  while (start < added.size()) {
    size_t end = added.find('\n', start);
    // A last piece without a newline is still taken as a line.
    if (end == std::string::npos) end = added.size();
    std::smatch m;
    const std::string line = added.substr(start, end - start);
    if (std::regex_match(line, m, stamped)) logged.push_back(m[1].str());
    start = end + 1;
  }
  std::vector<std::string> expected = lines;
  // GetPhysicalGateway above logs the fallback line before the report, so the expected log has it
  // in front.
  if (!t->ipconfig.empty()) expected.insert(expected.begin(), "diag: gateway from ipconfig fallback=10.9.0.1");
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace corvane
