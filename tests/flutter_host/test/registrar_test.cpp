// Plugins belong to the registrar and go away with the engine, on the platform thread, even
// when several plugin libraries (each with its own wrapper copy) share the registrar.
#include <flutter/plugin_registrar_windows.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "example_plugin/example_plugin_c_api.h"
#include "tests/flutter_host/host/flutter_test_host.h"

namespace {

using corvane::testing::FlutterTestHost;
using corvane::testing::MethodReply;

class TrackingPlugin : public flutter::Plugin {
 public:
  explicit TrackingPlugin(std::vector<std::thread::id>* destroyed_on) : destroyed_on_(destroyed_on) {}
  ~TrackingPlugin() override { destroyed_on_->push_back(std::this_thread::get_id()); }

 private:
  std::vector<std::thread::id>* destroyed_on_;
};

TEST(PluginRegistrar, PluginsAreDestroyedOnThePlatformThreadWithTheEngine) {
  std::vector<std::thread::id> destroyed_on;
  std::thread::id platform;
  {
    FlutterTestHost host;
    ASSERT_TRUE(host.ok());
    platform = host.PlatformThreadId();
    host.RegisterPlugin(&ExamplePluginRegisterWithRegistrar);
    host.RunOnPlatformThread([&] {
      flutter::PluginRegistrarManager::GetInstance()
          ->GetRegistrar<flutter::PluginRegistrarWindows>(host.registrar())
          ->AddPlugin(std::make_unique<TrackingPlugin>(&destroyed_on));
    });
    EXPECT_EQ(host.InvokeMethod("corvane.example", "echo").kind, MethodReply::Kind::kSuccess);
    EXPECT_TRUE(destroyed_on.empty());
  }
  ASSERT_EQ(destroyed_on.size(), 1u);
  EXPECT_EQ(destroyed_on[0], platform);
}

}  // namespace
