// Every method of the "tessarine" channel with its arguments and answers, and elevation.
#include <gtest/gtest.h>

#include "tests/plugin/plugin_fixture.h"

namespace corvane::testing {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using Kind = MethodReply::Kind;

// Builds a controller over a gated proxy engine and a scripted tunnel engine that share the given
// Shared blocks, so the test keeps its own handles to their counters and gates after the engines
// are moved into the controller; the third argument is a callable that always returns false.
std::shared_ptr<VpnController> GatedController(std::shared_ptr<GatedProxyEngine::Shared> proxy,
                                               std::shared_ptr<ScriptedTunnelEngine::Shared> tunnel) {
  return std::make_shared<VpnController>(std::make_unique<GatedProxyEngine>(std::move(proxy)),
                                         std::make_unique<ScriptedTunnelEngine>(std::move(tunnel)),
                                         [] { return false; });
}

// Members are initialized in declaration order, so proxy_ and tunnel_ exist before plugin_ hands
// them to GatedController; declaring plugin_ first would pass it uninitialized pointers.
class PluginMethodsTest : public ::testing::Test {
 protected:
  std::shared_ptr<GatedProxyEngine::Shared> proxy_ = std::make_shared<GatedProxyEngine::Shared>();
  std::shared_ptr<ScriptedTunnelEngine::Shared> tunnel_ = std::make_shared<ScriptedTunnelEngine::Shared>();
  PluginHarness plugin_{GatedController(proxy_, tunnel_)};
};

// operator[] overwrites, so a repeated key keeps its last value; Map({}) yields an empty map,
// which the cases use as an argument distinct from a null one.
EncodableValue Map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& entry : entries) map[EncodableValue(entry.first)] = entry.second;
  return EncodableValue(map);
}

// One row of the table: value is checked only for kSuccess, code and message only for kError, and
// a kNotImplemented row checks nothing beyond its kind.
struct Case {
  const char* method;
  EncodableValue args;
  Kind kind;
  EncodableValue value;     // for success
  const char* code;         // for errors
  const char* message;
};

TEST_F(PluginMethodsTest, ArgumentsAndAnswersOfEveryMethod) {
  const EncodableValue none;
  const EncodableValue cfg("{\"outbounds\": []}");
  // The answer expected from getVpnTunnelState with nothing started and, through the harness's
  // NoServiceManager, no tunnel service installed.
  const EncodableValue stateIdle = Map({{"running", EncodableValue(false)},
                                        {"tunnelReady", EncodableValue(false)},
                                        {"adapterPresent", EncodableValue(false)}});
  // A missing remark or config gives "Missing remark or config", while a present key of the wrong
  // type gives the generic "Invalid arguments" message; "StartVless" and "getcoreversion" show
  // that method names match only with exact case.
  const Case cases[] = {
      {"requestPermission", none, Kind::kSuccess, EncodableValue(true), "", ""},
      {"isProcessElevated", none, Kind::kSuccess, EncodableValue(true), "", ""},
      {"initializeVless", none, Kind::kError, none, "INVALID_ARGUMENTS", "Invalid arguments for initializeVless"},
      {"initializeVless", EncodableValue("x"), Kind::kError, none, "INVALID_ARGUMENTS",
       "Invalid arguments for initializeVless"},
      {"initializeVless", EncodableValue(EncodableMap{}), Kind::kSuccess, EncodableValue(false), "", ""},
      {"startVless", none, Kind::kError, none, "INVALID_ARGUMENTS", "Invalid arguments for startVless"},
      {"startVless", Map({{"config", cfg}}), Kind::kError, none, "INVALID_ARGUMENTS", "Missing remark or config"},
      {"startVless", Map({{"remark", EncodableValue("r")}}), Kind::kError, none, "INVALID_ARGUMENTS",
       "Missing remark or config"},
      {"startVless", Map({{"remark", EncodableValue(int32_t{3})}, {"config", cfg}}), Kind::kError, none,
       "INVALID_ARGUMENTS", "Invalid arguments for startVless"},
      {"startVless", Map({{"remark", EncodableValue("r")}, {"config", EncodableValue(true)}}), Kind::kError, none,
       "INVALID_ARGUMENTS", "Invalid arguments for startVless"},
      {"restartVless", EncodableValue(int32_t{1}), Kind::kError, none, "INVALID_ARGUMENTS",
       "Invalid arguments for restartVless"},
      {"restartVless", Map({{"remark", EncodableValue("r")}}), Kind::kError, none, "INVALID_ARGUMENTS",
       "Missing remark or config"},
      {"getServerDelay", none, Kind::kError, none, "INVALID_ARGUMENTS", "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"config", cfg}}), Kind::kError, none, "INVALID_ARGUMENTS",
       "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"config", cfg}, {"url", EncodableValue(int32_t{80})}}), Kind::kError, none,
       "INVALID_ARGUMENTS", "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"config", cfg}, {"url", EncodableValue("http://192.0.2.1/")}}), Kind::kSuccess,
       EncodableValue(int32_t{42}), "", ""},
      {"getConnectedServerDelay", Map({}), Kind::kError, none, "INVALID_ARGUMENTS",
       "Invalid arguments for getConnectedServerDelay"},
      {"getConnectedServerDelay", Map({{"url", EncodableValue("http://192.0.2.1/")}}), Kind::kSuccess,
       EncodableValue(int32_t{-1}), "", ""},
      {"getVpnTunnelState", none, Kind::kSuccess, stateIdle, "", ""},
      {"getCoreVersion", none, Kind::kSuccess, EncodableValue("Xray 9.9.9 (gated)"), "", ""},
      {"requestElevationRestart", none, Kind::kSuccess, EncodableValue(true), "", ""},
      {"StartVless", cfg, Kind::kNotImplemented, none, "", ""},
      {"getcoreversion", none, Kind::kNotImplemented, none, "", ""},
      {"connect", none, Kind::kNotImplemented, none, "", ""},
  };
  // Every row runs against the same plugin, in table order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodReply reply = plugin_.Call(c.method, c.args);
    // ASSERT_EQ returns from the whole test body, so the first row with the wrong reply kind ends
    // the test and later rows are not tried.
    ASSERT_EQ(reply.kind, c.kind);
    if (c.kind == Kind::kSuccess) {
      EXPECT_EQ(reply.value, c.value);
    }
    if (c.kind == Kind::kError) {
      EXPECT_EQ(reply.error_code, c.code);
      EXPECT_EQ(reply.error_message, c.message);
      // Error replies carry null details.
      EXPECT_TRUE(reply.value.IsNull());  // no details
    }
  }
  // Refused calls started nothing; an elevated process launches no elevated copy.
  EXPECT_EQ(proxy_->starts.load() + tunnel_->starts.load(), 0);
  // ScriptedElevation starts with elevated true, so requestElevationRestart above answered true
  // without recording a launch.
  EXPECT_TRUE(plugin_.elevation().launches.empty());
}

// Only a real boolean true selects proxy mode; an absent value, the string "true", the integer 1
// and false all start the tunnel engine instead.
TEST_F(PluginMethodsTest, ProxyOnlyTakesOnlyABooleanAndStopAnswersWithNothingRunning) {
  struct ModeCase {
    std::optional<EncodableValue> proxyOnly;
    bool proxyMode;
  };
  const ModeCase modes[] = {{std::nullopt, false},
                            {EncodableValue("true"), false},
                            {EncodableValue(int32_t{1}), false},
                            {EncodableValue(false), false},
                            {EncodableValue(true), true}};
  for (const ModeCase& mode : modes) {
    // Counters are read before each start, so each row checks only the start it caused.
    const int proxyStarts = proxy_->starts.load();
    const int tunnelStarts = tunnel_->starts.load();
    const MethodReply started = plugin_.Call("startVless", StartArgs("{}", mode.proxyOnly));
    ASSERT_EQ(started.kind, Kind::kSuccess);
    EXPECT_EQ(started.value, EncodableValue(false));
    EXPECT_EQ(proxy_->starts.load() - proxyStarts, mode.proxyMode ? 1 : 0);
    EXPECT_EQ(tunnel_->starts.load() - tunnelStarts, mode.proxyMode ? 0 : 1);
    // The stop between rows makes each start begin from an idle controller.
    ASSERT_EQ(plugin_.Call("stopVless").kind, Kind::kSuccess);
  }
  // With nothing running, and with any argument.
  const MethodReply stopped = plugin_.Call("stopVless", EncodableValue(int32_t{5}));
  // stopVless ignores its argument and still answers false when nothing runs.
  ASSERT_EQ(stopped.kind, Kind::kSuccess);
  EXPECT_EQ(stopped.value, EncodableValue(false));
}

// Not elevated and no service installed: every start is refused with the same error, whatever the
// mode.
TEST_F(PluginMethodsTest, NotElevatedWithoutServiceIsRefusedBeforeAnythingHappens) {
  plugin_.elevation().elevated = false;
  // Listening first makes the status stream's greeting event the only state the test expects to
  // see.
  ASSERT_EQ(plugin_.host().Listen(kStatus).kind, Kind::kSuccess);
  EXPECT_EQ(plugin_.Call("requestPermission").value, EncodableValue(false));
  EXPECT_EQ(plugin_.Call("isProcessElevated").value, EncodableValue(false));
  for (const char* method : {"startVless", "restartVless"}) {
    for (bool proxyOnly : {false, true}) {
      const MethodReply reply = plugin_.Call(method, StartArgs("{}", EncodableValue(proxyOnly)));
      ASSERT_EQ(reply.kind, Kind::kError);
      EXPECT_EQ(reply.error_code, "ELEVATION_REQUIRED");
      EXPECT_EQ(reply.error_message,
                "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when Corvane "
                "asks for elevation.");
    }
  }
  // No engine was started, so the elevation check comes before any work.
  EXPECT_EQ(proxy_->starts.load() + tunnel_->starts.load(), 0);
  // Only the greeting of the subscription.
  EXPECT_EQ(plugin_.States(), std::vector<std::string>{"DISCONNECTED"});
}

TEST_F(PluginMethodsTest, ElevationRestartLaunchesWithTheSwitchAndQuitsOrIsDenied) {
  plugin_.elevation().elevated = false;
  const MethodReply launched = plugin_.Call("requestElevationRestart");
  ASSERT_EQ(launched.kind, Kind::kSuccess);
  EXPECT_EQ(launched.value, EncodableValue(true));
  // The elevated copy is asked for with exactly the "--elevated" parameter, and a granted launch
  // is followed by one quit.
  EXPECT_EQ(plugin_.elevation().launches, std::vector<std::wstring>{L"--elevated"});
  EXPECT_EQ(plugin_.elevation().quits.load(), 1);

  // With the launch refused, the request is still recorded, so launches grows to two while quits
  // stays at one.
  plugin_.elevation().allowLaunch = false;
  const MethodReply refused = plugin_.Call("requestElevationRestart");
  ASSERT_EQ(refused.kind, Kind::kError);
  EXPECT_EQ(refused.error_code, "ELEVATION_DENIED");
  EXPECT_EQ(refused.error_message,
            "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.");
  EXPECT_EQ(plugin_.elevation().launches.size(), 2u);
  EXPECT_EQ(plugin_.elevation().quits.load(), 1);  // nothing quit on refusal
}

TEST_F(PluginMethodsTest, RestartWithoutElevationStopsTheConnectionWithoutAnEvent) {
  ASSERT_EQ(plugin_.host().Listen(kStatus).kind, Kind::kSuccess);
  ASSERT_EQ(plugin_.Call("startVless", StartArgs("{}", EncodableValue(true))).kind, Kind::kSuccess);
  // A proxy-only start runs the gated proxy engine, whose Start sets running.
  ASSERT_TRUE(proxy_->running.load());
  plugin_.elevation().elevated = false;
  // States from this index on are the ones the refused restart produced; earlier ones, including
  // the greeting, are excluded.
  const size_t before = plugin_.States().size();
  const MethodReply reply = plugin_.Call("restartVless", StartArgs("{}", EncodableValue(true)));
  ASSERT_EQ(reply.kind, Kind::kError);
  EXPECT_EQ(reply.error_code, "ELEVATION_REQUIRED");
  // The restart stopped the old connection before refusing the new one.
  EXPECT_FALSE(proxy_->running.load());
  const std::vector<std::string> states = plugin_.States();
  // No "DISCONNECTED" event follows, yet the state query reports idle: the caller learns of the
  // stop only from the error reply and a later query.
  for (size_t i = before; i < states.size(); ++i) EXPECT_NE(states[i], "DISCONNECTED");
  EXPECT_EQ(plugin_.Call("getVpnTunnelState").value,
            Map({{"running", EncodableValue(false)},
                 {"tunnelReady", EncodableValue(false)},
                 {"adapterPresent", EncodableValue(false)}}));
}

}  // namespace
}  // namespace corvane::testing
