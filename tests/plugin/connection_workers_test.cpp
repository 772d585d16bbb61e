// The connection workers on their own, with the connection's two paths scripted: a start or
// restart overtaken by a stop (and a newer start that succeeded meanwhile) undoes itself and
// leaves nothing that still counts as connected.
#include <gtest/gtest.h>

#include <flutter/method_result_functions.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/plugin/plugin_fixture.h"

#include "plugin/connection_paths.h"
#include "plugin/connection_state.h"
#include "plugin/connection_workers.h"
#include "plugin/service_proxy_follower.h"
#include "plugin/status_channel.h"
#include "plugin/status_sampler.h"
#include "plugin/status_timer.h"
#include "plugin/ui_task_queue.h"
#include "tests/standins/standin_world.h"
#include "tests/support/test_support.h"

namespace corvane::testing {
namespace {

using flutter::EncodableValue;

// The in-process path, elevated; the first start is held until the test lets it go.
class ScriptedPaths final : public plugin::ConnectionPaths {
 public:
  Gate firstStart;
  std::atomic<int> starts{0}, stops{0}, queries{0};

  bool ServiceInstalled() override { return false; }
  bool Elevated() override { return true; }
  bool Start(bool, const std::string&, bool, std::string&) override {
    if (++starts == 1) firstStart.Wait();
    return true;
  }
  void Stop(bool) override { ++stops; }
  void StopAndClean(bool) override { ++stops; }
  bool QueryServiceStatus(ipc::StatusPayload&) override {
    ++queries;
    return false;
  }
};

// A method result that keeps what it was answered.
struct Answer {
  std::atomic<int> answers{0};
  std::string error;
  EncodableValue value;
  plugin::SharedResult result = std::make_shared<flutter::MethodResultFunctions<EncodableValue>>(
      [this](const EncodableValue* v) {
        if (v) value = *v;
        ++answers;
      },
      [this](const std::string& code, const std::string&, const EncodableValue*) {
        error = code;
        ++answers;
      },
      [this] { ++answers; });
};

struct OvertakenCase {
  const char* name;
  bool restart;          // the overtaken attempt is a restart (else a start)
  const char* abortLine;  // what it logs when it finds itself overtaken
};

class OvertakenConnect : public ::testing::TestWithParam<OvertakenCase> {};

TEST_P(OvertakenConnect, LeavesNoConnectionCountedAsUp) {
  const OvertakenCase c = GetParam();
  ScriptedPaths paths;
  plugin::UiTaskQueue ui;  // no window: answers and events run on the worker's thread
  auto status = std::make_shared<plugin::StatusChannel>(ui);
  plugin::ConnectionState connection;
  plugin::ServiceProxyFollower proxy;
  auto controller = std::make_shared<VpnController>(nullptr, nullptr, [] { return false; });
  plugin::StatusSampler sampler(connection, paths, *controller, *status, proxy);
  plugin::StatusTimer timer([&] { return connection.Active(); }, [&] { sampler.Tick(); });
  plugin::ConnectionWorkers workers({connection, paths, *status, timer, sampler, proxy, ui});
  const size_t logFrom = TunnelLogLines().size();

  Answer overtaken, stopped, newer;
  std::thread first([&] {
    c.restart ? workers.Restart("{}", false, overtaken.result) : workers.Start("{}", false, overtaken.result);
  });
  ASSERT_TRUE(paths.firstStart.WaitForEntry());
  workers.Stop(stopped.result);
  workers.Start("{}", false, newer.result);
  ASSERT_TRUE(connection.Active());
  const int stopsBefore = paths.stops.load();

  paths.firstStart.Open();
  first.join();

  EXPECT_EQ(overtaken.answers.load(), 1);
  EXPECT_EQ(overtaken.value, EncodableValue(false));
  EXPECT_TRUE(TunnelLogHasLine(c.abortLine, logFrom));
  // The overtaken attempt stopped what was running again, so nothing may count as connected
  // and no timer may go on sampling a connection that is gone.
  EXPECT_GT(paths.stops.load(), stopsBefore);
  EXPECT_FALSE(connection.Active());
  timer.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Workers, OvertakenConnect,
    ::testing::Values(OvertakenCase{"Start", false, "Start aborted: disconnect requested during connect"},
                      OvertakenCase{"Restart", true, "Restart aborted: disconnect requested during restart"}),
    [](const ::testing::TestParamInfo<OvertakenCase>& param) { return param.param.name; });

}  // namespace
}  // namespace corvane::testing
