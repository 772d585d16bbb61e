// Drives the example plugin through the host as the engine and the Dart side would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "example_plugin/example_plugin_c_api.h"
#include "tests/flutter_host/host/flutter_test_host.h"

namespace {

using corvane::testing::FlutterTestHost;
using corvane::testing::MethodReply;
using corvane::testing::StreamEvent;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Method calls go to kMethods, and stream events are collected from kEvents.
constexpr char kMethods[] = "corvane.example";
constexpr char kEvents[] = "corvane.example/events";

class ExamplePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a host that did not
    // start.
    ASSERT_TRUE(host_.ok());
    // Registers the plugin through the same C entry point that a library load finds by name.
    host_.RegisterPlugin(&ExamplePluginRegisterWithRegistrar);
  }

  // The successful events' values, in order.
  std::vector<EncodableValue> EventValues(size_t at_least) {
    std::vector<EncodableValue> values;
    // WaitForEvents gives every event recorded on the channel so far, not only new ones, once at
    // least at_least have arrived. A non-success event fails the expectation, but its value is
    // still kept.
    for (const StreamEvent& event : host_.WaitForEvents(kEvents, at_least)) {
      EXPECT_EQ(event.kind, StreamEvent::Kind::kSuccess);
      values.push_back(event.value);
    }
    return values;
  }

  FlutterTestHost host_;
};

TEST_F(ExamplePluginTest, AnswersWithSuccessErrorAndNotImplemented) {
  // The map holds a string that looks like JSON and the integer 2^40, which needs int64. The echo
  // therefore checks that both come back unchanged.
  const EncodableValue arguments(EncodableMap{
      {EncodableValue("config"), EncodableValue("{\"a\": 1}")},
      {EncodableValue("numbers"), EncodableValue(EncodableList{EncodableValue(int64_t{1} << 40)})},
  });

  MethodReply echo = host_.InvokeMethod(kMethods, "echo", arguments);
  EXPECT_EQ(echo.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(echo.value, arguments);

  // fail answers with an error whose details are the arguments of the call.
  MethodReply failure = host_.InvokeMethod(kMethods, "fail", EncodableValue("why"));
  EXPECT_EQ(failure.kind, MethodReply::Kind::kError);
  EXPECT_EQ(failure.error_code, "EXAMPLE_FAILURE");
  EXPECT_EQ(failure.error_message, "asked to fail");
  EXPECT_EQ(failure.value, EncodableValue("why"));

  // An unknown method and a channel with no handler both come back as not implemented.
  EXPECT_EQ(host_.InvokeMethod(kMethods, "noSuchMethod").kind,
            MethodReply::Kind::kNotImplemented);
  EXPECT_EQ(host_.InvokeMethod("nobody.listens", "echo").kind,
            MethodReply::Kind::kNotImplemented);
}

TEST_F(ExamplePluginTest, BytesThatAreNotAMethodCallGetTheEmptyReply) {
  // These bytes start an int32, not a string method name, so they cannot decode as a call. The
  // reply is present but holds no bytes.
  std::optional<std::vector<uint8_t>> reply = host_.SendMessage(kMethods, {0x03, 0x01});
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
}

TEST_F(ExamplePluginTest, ReplyGivenLaterFromAnotherThreadArrives) {
  std::vector<MethodReply> replies;
  // Each call is answered later from another thread, yet each InvokeMethod still returns that
  // reply, so the values 0 to 4 line up with their calls.
  for (int32_t i = 0; i < 5; ++i) {
    replies.push_back(host_.InvokeMethod(kMethods, "replyLater", EncodableValue(i)));
  }
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[static_cast<size_t>(i)].kind, MethodReply::Kind::kSuccess);
    EXPECT_EQ(replies[static_cast<size_t>(i)].value, EncodableValue(i));
  }
}

TEST_F(ExamplePluginTest, EventStreamListenEventsCancelAndListenAgain) {
  EXPECT_EQ(host_.Listen(kEvents).kind, MethodReply::Kind::kSuccess);
  ASSERT_EQ(host_.InvokeMethod(kMethods, "emit", EncodableValue(int32_t{4})).kind,
            MethodReply::Kind::kSuccess);
  // After a listen the first event is "ready", and emit with n then adds 0 to n-1. An argument of
  // 4 therefore gives five events in all.
  EXPECT_EQ(EventValues(5), (std::vector<EncodableValue>{
                                EncodableValue("ready"), EncodableValue(int32_t{0}),
                                EncodableValue(int32_t{1}), EncodableValue(int32_t{2}),
                                EncodableValue(int32_t{3})}));

  EXPECT_EQ(host_.Cancel(kEvents).kind, MethodReply::Kind::kSuccess);
  // Cancelling with no active stream is an error, not a no-op.
  MethodReply second_cancel = host_.Cancel(kEvents);
  EXPECT_EQ(second_cancel.kind, MethodReply::Kind::kError);
  EXPECT_EQ(second_cancel.error_message, "No active stream to cancel");

  // Nothing is sent while nobody listens; a "replyLater" round trip lets the emitter finish.
  host_.InvokeMethod(kMethods, "emit", EncodableValue(int32_t{3}));
  host_.InvokeMethod(kMethods, "replyLater");
  // Events reads without waiting, so a count still at 5 shows that nothing from the emit of 3
  // arrived.
  EXPECT_EQ(host_.Events(kEvents).size(), 5u);

  EXPECT_EQ(host_.Listen(kEvents).kind, MethodReply::Kind::kSuccess);
  host_.InvokeMethod(kMethods, "emit", EncodableValue(int32_t{2}));
  // The eight events are the earlier five plus "ready", 0 and 1 from the new listen and the emit
  // of 2. The list is cumulative, so the new events are checked from index 5.
  std::vector<EncodableValue> all = EventValues(8);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(std::vector<EncodableValue>(all.begin() + 5, all.end()),
            (std::vector<EncodableValue>{EncodableValue("ready"), EncodableValue(int32_t{0}),
                                         EncodableValue(int32_t{1})}));
}

TEST_F(ExamplePluginTest, StreamErrorsAndEndOfStreamReachTheListener) {
  ASSERT_EQ(host_.Listen(kEvents).kind, MethodReply::Kind::kSuccess);
  host_.InvokeMethod(kMethods, "failStream", EncodableValue(int32_t{9}));
  // The three events are a success, then the stream error whose details are the argument 9, then
  // end of stream.
  std::vector<StreamEvent> events = host_.WaitForEvents(kEvents, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, StreamEvent::Kind::kSuccess);
  EXPECT_EQ(events[1].kind, StreamEvent::Kind::kError);
  EXPECT_EQ(events[1].error_code, "STREAM_FAILURE");
  EXPECT_EQ(events[1].error_message, "the stream broke");
  EXPECT_EQ(events[1].value, EncodableValue(int32_t{9}));
  EXPECT_EQ(events[2].kind, StreamEvent::Kind::kEndOfStream);
}

TEST_F(ExamplePluginTest, WorkHandedToThePlatformThreadRunsThere) {
  // viaUiThread replies with whether its work ran on the platform thread.
  MethodReply reply = host_.InvokeMethod(kMethods, "viaUiThread");
  ASSERT_EQ(reply.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(reply.value,
            EncodableValue(EncodableMap{{EncodableValue("onPlatformThread"), EncodableValue(true)}}));
}

// Without a window the reply leaves from the worker thread, which the engine reports.
TEST(HeadlessExamplePluginTest, WithoutAViewWorkRunsOnTheCallingThreadAndTheEngineReportsIt) {
  FlutterTestHost host(/*with_view=*/false);
  ASSERT_TRUE(host.ok());
  // A misuse is recorded instead of failing the test, so it can be counted below.
  host.set_fail_on_misuse(false);
  host.RegisterPlugin(&ExamplePluginRegisterWithRegistrar);
  MethodReply reply = host.InvokeMethod(kMethods, "viaUiThread");
  ASSERT_EQ(reply.kind, MethodReply::Kind::kSuccess);
  EXPECT_EQ(reply.value, EncodableValue(EncodableMap{
                             {EncodableValue("onPlatformThread"), EncodableValue(false)}}));
  const std::vector<std::string> misuses = host.Misuses();
  // Exactly one misuse is expected, and it comes from the reply leaving the worker thread.
  ASSERT_EQ(misuses.size(), 1u);
  EXPECT_NE(misuses[0].find("non-platform thread"), std::string::npos) << misuses[0];
}

}  // namespace
