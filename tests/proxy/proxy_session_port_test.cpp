// A proxy session whose system proxy another process sets (the service under its own
// account): the setting is left alone, and the port Xray really listens on is reported
// while Xray runs, through the engine and the controller.
#include <gtest/gtest.h>

#include "core/controller/vpn_controller.h"
#include "core/process/output_readers.h"
#include "core/proxy/system_proxy.h"
#include "core/proxy/xray_runner.h"
#include "tests/proxy/proxy_world.h"
#include "tests/standins/standin_os.h"

namespace corvane {
namespace {

using testing::Eventually;
using testing::FreeLoopbackPort;
using testing::ProxyWorld;
using testing::UserConfig;

class RunnerEngine final : public controller::ProxyEngine {
 public:
  explicit RunnerEngine(XrayRunner& runner) : runner_(runner) {}
  bool Start(const std::string& config) override { return runner_.Start(config); }
  bool StartWithoutSystemProxy(const std::string& config) override { return runner_.Start(config, false); }
  void Stop() override { runner_.Stop(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override { runner_.GetTrafficStats(up, down); }
  std::int32_t GetServerDelay(const std::string&, const std::string&) override { return -1; }
  std::int32_t GetConnectedServerDelay(const std::string&) override { return -1; }
  std::string GetCoreVersion() override { return "Unknown"; }
  std::uint16_t SessionSocksPort() const override { return runner_.SessionSocksPort(); }

 private:
  XrayRunner& runner_;
};

TEST(ProxySessionPort, WithoutSystemProxyTheSettingIsUntouchedAndThePortReportedWhileXrayRuns) {
  ProxyWorld world;
  standin::NetInit();
  XrayRunner runner(world.xray());
  VpnController controller(std::make_unique<RunnerEngine>(runner), nullptr, [] { return false; });
  // The user's own setting, which this process must neither change nor "restore".
  SystemProxyTexts texts;
  ASSERT_TRUE(SetSystemProxy("proxy.example", 3128, texts));

  // The configured port is taken: the session's Xray listens on another one.
  const int configured = FreeLoopbackPort();
  const standin::Socket taken = standin::ListenTcp("127.0.0.1", configured);
  StartOptions options;
  options.setSystemProxy = false;
  std::string error;
  ASSERT_TRUE(controller.Start(UserConfig(configured), true, &error, options)) << error;
  ASSERT_TRUE(Eventually([&] { return controller.ProxySocksPort() != 0; }, 6000));
  const int port = controller.ProxySocksPort();
  EXPECT_NE(port, configured);
  const standin::Socket client = standin::ConnectTcp("127.0.0.1", port);
  EXPECT_NE(client, standin::kNoSocket);
  standin::CloseSocket(client);

  SystemProxySettings s;
  ASSERT_TRUE(ReadSystemProxy(s));
  EXPECT_EQ(s.server, "socks=proxy.example:3128");

  // Xray's end takes the port away; the stop leaves the user's setting as it was.
  world.KillAll();
  EXPECT_TRUE(Eventually([&] { return controller.ProxySocksPort() == 0; }, 3000));
  controller.Stop();
  ASSERT_TRUE(ReadSystemProxy(s));
  EXPECT_EQ(s.server, "socks=proxy.example:3128");
  EXPECT_NE(s.flags & kProxyFlagsProxy, 0u);
  standin::CloseSocket(taken);
}

// Xray's output readers belong to the runner: none is left running once Stop returns.
TEST(ProxySessionPort, StopJoinsXraysOutputReaders) {
  ProxyWorld world;
  XrayRunner runner(world.xray());
  ASSERT_EQ(OutputReaders::Running(), 0);
  ASSERT_TRUE(runner.Start(UserConfig(FreeLoopbackPort())));
  ASSERT_TRUE(Eventually([&] { return runner.SessionSocksPort() != 0; }, 6000));
  EXPECT_EQ(OutputReaders::Running(), 2);
  runner.Stop();
  EXPECT_EQ(OutputReaders::Running(), 0);
}

}  // namespace
}  // namespace corvane
