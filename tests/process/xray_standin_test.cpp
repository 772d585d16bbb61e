// The fault switches of the xray.exe stand-in that later engines' tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/process/tunnel_children.h"
#include "tests/standins/standin_world.h"

namespace corvane {
namespace {

using testing::ScopedEnv;

TEST(XrayStandin, VersionAndFaultSwitches) {
  testing::StandinWorld world;
  TunnelChildren children;
  children.xrayPath = world.xray();
  std::string out;
  for (const char* form : {"version", "-version"}) {
    ASSERT_TRUE(children.RunXrayCapture(form, out));
    EXPECT_EQ(out.rfind("Xray 1.8.4 (stand-in)", 0), 0u) << out;
  }
  {
    ScopedEnv fault("CORVANE_XRAY_FAULT", std::string("garbage-stats"));
    ASSERT_TRUE(children.RunXrayCapture("api statsquery -server=127.0.0.1:1", out));
    EXPECT_EQ(out.find("outbound>>>proxy"), std::string::npos) << out;
    EXPECT_NE(out.find("<garbage>"), std::string::npos) << out;
  }
  {
    // Exits at once; a key in the configuration works like the environment variable.
    const auto config = world.WriteConfig("exit.json", "{\"corvaneStandinFault\":\"exit-now\",\"outbounds\":[]}");
    ASSERT_TRUE(children.StartXray(config.string()));
    const auto start = std::chrono::steady_clock::now();
    while (children.xrayProcess->IsAlive() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(children.xrayProcess->IsAlive());
    EXPECT_FALSE(children.ValidateXrayConfig(
        world.WriteConfig("refuse.json", "{\"corvaneStandinFault\":\"reject-test\",\"outbounds\":[]}").string()));
  }
  children.StopChildren();
}

}  // namespace
}  // namespace corvane
