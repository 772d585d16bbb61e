// The platform thread is the application's UI thread: no method call may hold it while the
// tunnel service is slow to answer or the core's version program does not end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

#include "ipc/framing.h"
#include "ipc/pipe_transport.h"
#include "ipc/protocol.h"
#include "tests/support/test_support.h"

namespace corvane::testing {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using Kind = MethodReply::Kind;
using namespace std::chrono_literals;

// The control pipe served in this process, answering each request only after `delay`: a
// service busy with a session change. A running session with a ready tunnel is reported.
class SlowService {
 public:
  explicit SlowService(std::chrono::milliseconds delay) : delay_(delay) {
    instance_ = ipc::CreatePipeInstance(ipc::kPipeName, {}, nullptr);
    if (instance_) thread_ = std::thread([this] { Serve(); });
  }
  ~SlowService() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    ipc::WakePipeServer(ipc::kPipeName);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return instance_ != nullptr; }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (true) {
      auto connection = instance_->WaitForClient(nullptr);
      if (!connection || Stopping()) return;
      // The next instance exists before this client is served, as in the service.
      ipc::PipeCreateOptions more;
      more.firstInstance = false;
      instance_ = ipc::CreatePipeInstance(ipc::kPipeName, more, nullptr);
      if (!instance_) return;
      std::uint32_t code = 0;
      std::string payload;
      if (!ipc::ReadU32(*connection, code) || !ipc::ReadFrame(*connection, payload)) continue;
      ++requests_;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, delay_, [this] { return stop_; })) return;
      }
      ipc::StatusPayload status;
      status.running = true;
      status.tunnel = true;
      const std::string reply =
          code == static_cast<std::uint32_t>(ipc::Command::Status) ? ipc::ComposeStatusLine(status) : "OK";
      const std::string frame = ipc::EncodeFrame(reply);
      ipc::WriteAll(*connection, frame.data(), frame.size());
      connection->Flush();
    }
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  const std::chrono::milliseconds delay_;
  std::unique_ptr<ipc::PipeServerInstance> instance_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Call {
  const char* method;
  EncodableValue args;
};

TEST(PluginPlatformThread, NoMethodHoldsItWhileTheServiceIsSlow) {
  TempFolder folder("platform-hold");
  ScopedEnv pipeDir("CORVANE_PIPE_DIR", (folder.path() / "pipe").string());
  ScopedEnv programData("CORVANE_PROGRAMDATA", (folder.path() / "programdata").string());
  ScopedEnv localAppData("CORVANE_LOCALAPPDATA", (folder.path() / "localappdata").string());
  std::filesystem::create_directories(folder.path() / "pipe");
  std::filesystem::create_directories(folder.path() / "programdata");
  std::filesystem::create_directories(folder.path() / "localappdata");

  SlowService service(400ms);
  ASSERT_TRUE(service.ok());
  RunningServiceManager manager(CurrentProcessId());
  auto proxy = std::make_shared<GatedProxyEngine::Shared>();
  // The core's version program never ends until the test lets it.
  proxy->holdVersion = true;
  auto controller = std::make_shared<VpnController>(std::make_unique<GatedProxyEngine>(proxy), nullptr,
                                                    [] { return false; });
  PluginHarness plugin(controller);
  ipc::SetServiceManagerForTest(&manager);
  ASSERT_EQ(plugin.host().Listen(kStatus).kind, Kind::kSuccess);

  const EncodableValue delayArgs(EncodableMap{{EncodableValue("config"), EncodableValue("{}")},
                                              {EncodableValue("url"), EncodableValue("http://192.0.2.1/")}});
  const EncodableValue connectedDelayArgs(EncodableMap{{EncodableValue("url"), EncodableValue("http://192.0.2.1/")}});
  const std::vector<Call> calls = {
      {"getVpnTunnelState", EncodableValue()},
      {"startVless", StartArgs("{}", std::nullopt)},
      {"getVpnTunnelState", EncodableValue()},
      {"getCoreVersion", EncodableValue()},
      {"restartVless", StartArgs("{}", EncodableValue(false))},
      {"requestPermission", EncodableValue()},
      {"initializeVless", EncodableValue(EncodableMap{})},
      {"getServerDelay", delayArgs},
      {"getConnectedServerDelay", connectedDelayArgs},
      {"isProcessElevated", EncodableValue()},
      {"requestElevationRestart", EncodableValue()},
      {"getVpnTunnelState", EncodableValue()},
      {"stopVless", EncodableValue()},
      {"noSuchMethod", EncodableValue()},
  };
  std::vector<std::future<MethodReply>> replies;
  for (const Call& call : calls) {
    replies.push_back(std::async(std::launch::async, [&plugin, call] {
      return plugin.Call(call.method, call.args, std::chrono::milliseconds(60000));
    }));
  }
  std::vector<MethodReply> answered;
  for (auto& reply : replies) answered.push_back(reply.get());
  proxy->versionGate.Open();

  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string method = calls[i].method;
    const Kind expected = method == "noSuchMethod" ? Kind::kNotImplemented : Kind::kSuccess;
    EXPECT_EQ(answered[i].kind, expected) << method << ": " << answered[i].error_message;
    if (method == "getVpnTunnelState") {
      // Still the service's own answer, only given later.
      EXPECT_EQ(answered[i].value, EncodableValue(EncodableMap{{EncodableValue("running"), EncodableValue(true)},
                                                               {EncodableValue("tunnelReady"), EncodableValue(true)},
                                                               {EncodableValue("adapterPresent"), EncodableValue(true)}}));
    }
    if (method == "getCoreVersion") {
      EXPECT_EQ(answered[i].value, EncodableValue("Unknown"));
    }
  }
  EXPECT_GE(service.requests(), 5);

  std::chrono::nanoseconds longest{0};
  std::string longestMethod;
  size_t methodHolds = 0;
  for (const PlatformHold& hold : plugin.host().Holds()) {
    if (hold.channel != kMethods) continue;
    ++methodHolds;
    if (hold.held > longest) {
      longest = hold.held;
      longestMethod = hold.method;
    }
  }
  std::cout << "longest hold of the platform thread: " << longestMethod << " "
            << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us" << std::endl;
  EXPECT_EQ(methodHolds, calls.size());
  // Under Wine each log line the handlers write goes through emulated file calls that alone
  // can take tens of milliseconds on a busy machine; the bound there still lies far below the
  // service's answer time, so a handler that waits for the service is still caught.
  const std::chrono::milliseconds bound = RunningUnderWine() ? 200ms : 50ms;
  EXPECT_LT(longest, bound)
      << longestMethod << " held the platform thread for "
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_TRUE(plugin.host().Misuses().empty());
}

}  // namespace
}  // namespace corvane::testing
