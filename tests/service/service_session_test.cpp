// A proxy session through the real service program in console mode, on the stand-ins.
#include <gtest/gtest.h>

#include "client/vpn_ipc_client.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

class ServiceSession : public ServiceFixture {};

// Only the first occurrence of from is replaced. When from is missing, the EXPECT_NE failure names
// it and the text comes back unchanged, so the later checks fail on the original config.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(ServiceSession, ProxySessionStartsRunsAndStops) {
  ProxyWorld world;
  const auto seen = world.root() / "seen.json";
  // Points CORVANE_XRAY_CONFIG_COPY at seen.json. The checks below read that file as the
  // configuration Xray was given.
  ScopedEnv copy("CORVANE_XRAY_CONFIG_COPY", seen.string());
  auto service = StartConsoleService(world.bin());

  const int port = FreeLoopbackPort();
  // This path is set as the log file in the user config. The test later requires that it never
  // reaches Xray's copy and never exists, so nothing was written to it under the service's
  // account.
  const std::string evil = (world.root() / "written-as-the-service.log").generic_string();
  // Rests on UserConfig containing the exact text "access": "" once. That entry becomes access and
  // error entries that both name evil.
  const std::string config = Replace(UserConfig(port), "\"access\": \"\"",
                                     "\"access\": \"" + evil + "\", \"error\": \"" + evil + "\"");
  std::string error;
  ASSERT_TRUE(ipc::VpnIpcClient::Start(config, true, &error)) << error;

  ipc::StatusPayload status;
  EXPECT_TRUE(Eventually([&] { return ipc::VpnIpcClient::QueryStatus(&status) && status.running; }));
  EXPECT_TRUE(status.tunnel);  // proxy mode: equal to running
  // This is an ASSERT because the comparisons below read seen and mean nothing without it.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(seen) && !ReadFileBytes(seen).empty(); }));
  EXPECT_TRUE(Eventually([&] { return ProxyPointsAt(port); }));

  // Xray got the log block with its files emptied, and the user's blocks as they were.
  const std::string got = ReadFileBytes(seen);
  EXPECT_EQ(got.find(evil), std::string::npos) << got;
  EXPECT_NE(got.find("\"access\": \"\", \"error\": \"\""), std::string::npos) << got;
  // Takes the user's outbounds block from its opening line up to, but not including, the first "
  // ],\n" after it. The block must appear verbatim in got, so any reformatting by the service
  // fails this check.
  const auto outbounds = config.find("  \"outbounds\": [");
  const auto outboundsEnd = config.find("  ],\n", outbounds);
  EXPECT_NE(got.find(config.substr(outbounds, outboundsEnd - outbounds)), std::string::npos) << got;

  ASSERT_TRUE(ipc::VpnIpcClient::Stop(&error)) << error;
  // Status is queried once, without Eventually, so running must already be false when Stop
  // returns.
  ASSERT_TRUE(ipc::VpnIpcClient::QueryStatus(&status));
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(Eventually([&] { return world.RunningStandins() == 0; }));
  EXPECT_TRUE(ProxyIsDirect());
  EXPECT_FALSE(std::filesystem::exists(evil));
}

}  // namespace
}  // namespace corvane::testing
