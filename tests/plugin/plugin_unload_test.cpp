// The plugin library as an application uses it: loaded, connected in process, then the
// engine goes, the library is unloaded and the process exits, with no hang and no crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <optional>
#include <thread>

#include "plugin/elevation.h"
#include "tests/flutter_host/host/flutter_test_host.h"
#include "tests/proxy/proxy_world.h"

namespace corvane::testing {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

enum Exit { kClean = 0, kNoLibrary = 3, kConnectFailed = 4, kNoSample = 5 };

// Runs in the death test's child process; returns the exit code to leave with.
int LoadConnectUnload() {
  std::optional<ProxyWorld> world(std::in_place);
  const std::filesystem::path previous = std::filesystem::current_path();
  // The library's own controller finds xray.exe in the current folder.
  std::filesystem::current_path(world->bin());
  int result = kClean;
  {
    FlutterTestHost host;
    std::string error;
    if (!host.LoadPlugin(os::GetEnv("CORVANE_PRODUCT_PLUGIN").value_or(""), "TessarinePluginRegisterWithRegistrar",
                         error)) {
      result = kNoLibrary;
    } else {
      host.Listen("tessarine/status");
      const EncodableValue args(EncodableMap{
          {EncodableValue("remark"), EncodableValue("r")},
          {EncodableValue("config"), EncodableValue(UserConfig(FreeLoopbackPort()))},
          {EncodableValue("proxy_only"), EncodableValue(true)}});
      const MethodReply reply = host.InvokeMethod("tessarine", "startVless", args);
      if (reply.kind != MethodReply::Kind::kSuccess) {
        result = kConnectFailed;
      } else if (host.WaitForEvents("tessarine/status", 3).size() < 3) {
        result = kNoSample;
      }
    }
    // The host goes with the connection up: the plugin ends it, then the library is unloaded.
  }
  // A thread of the library still running now (an output reader woken by Xray's end) would
  // run unmapped code while the process lingers.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::current_path(previous);
  world.reset();
  return result;
}

TEST(PluginLibraryLifetime, LoadConnectUnloadAndExit) {
  if (!plugin::IsProcessElevated()) GTEST_SKIP() << "an in-process connect needs an elevated process";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LoadConnectUnload()), ::testing::ExitedWithCode(kClean), "");
}

}  // namespace
}  // namespace corvane::testing
