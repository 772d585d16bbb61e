// The core a service runs (as SYSTEM) offers only the statistics service of its API: with the
// handler service any local process could reconfigure it.
#include <gtest/gtest.h>

#include "client/vpn_ipc_client.h"
#include "tests/proxy/proxy_world.h"
#include "tests/service/service_fixture.h"

namespace corvane::testing {
namespace {

struct ApiCase {
  const char* name;
  std::string extra;  // the user's own members, if any
};

class ServiceCoreApi : public ServiceFixture, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(ServiceCoreApi, OffersOnlyTheStatisticsService) {
  ProxyWorld world;
  const auto seen = world.root() / "seen.json";
  ScopedEnv copy("CORVANE_XRAY_CONFIG_COPY", seen.string());
  auto service = StartConsoleService(world.bin());
  std::string extra = GetParam().extra;
  const auto port = extra.find("PORT");
  if (port != std::string::npos) extra.replace(port, 4, std::to_string(FreeLoopbackPort()));

  std::string error;
  ASSERT_TRUE(ipc::VpnIpcClient::Start(UserConfig(FreeLoopbackPort(), extra), true, &error)) << error;
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(seen) && !ReadFileBytes(seen).empty(); }));
  const std::string got = ReadFileBytes(seen);
  EXPECT_EQ(got.find("HandlerService"), std::string::npos) << got;
  EXPECT_EQ(got.find("LoggerService"), std::string::npos) << got;
  EXPECT_NE(got.find("\"services\": [\"StatsService\"]"), std::string::npos) << got;
  // The counters still arrive through what is left.
  ipc::StatusPayload status;
  EXPECT_TRUE(Eventually([&] { return ipc::VpnIpcClient::QueryStatus(&status) && status.running; }));
  ASSERT_TRUE(ipc::VpnIpcClient::Stop(&error)) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, ServiceCoreApi,
    ::testing::Values(ApiCase{"NoApiOfItsOwn", ""},
                      ApiCase{"UsersOwnApiWithTheHandlerService",
                              "  \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:PORT\",\n"
                              "          \"services\": [\"HandlerService\", \"LoggerService\", \"StatsService\"]},\n"
                              "  \"stats\": {},\n"}),
    [](const ::testing::TestParamInfo<ApiCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvane::testing
