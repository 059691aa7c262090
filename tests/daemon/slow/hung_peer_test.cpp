// The daemon with a streaming service that takes calls and never answers:
// PTZ events go on, and every GetState is answered in time.
#include "bus_environment.h"

#include <algorithm>
#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::MockService;
using harness::SignalRecorder;

namespace {

const char LIVE_STREAM[] = "com.trelvo.LiveStream.Accessed";
const char PTZ[] = "com.trelvo.PTZ.DriverState";

GVariant *
driver_state(int channel, int state)
{
  GVariant *items[] = {g_variant_new_variant(g_variant_new_int32(channel)),
                       g_variant_new_variant(g_variant_new_int32(state))};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
}

}  // namespace

TEST(HungPeer, PTZEventsGoOnAndEveryGetStateIsAnswered)
{
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 0})");
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  harness::EtcOverlay etc;
  harness::add_quaylink_identity(etc);
  auto argv = harness::target_program(harness::quaylink_binary());
  argv.push_back("-n");
  harness::Process daemon(harness::in_overlay(etc, argv));
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr) << daemon.out();
  const std::string name = recorder.signals()[0].sender;
  recorder.clear();

  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  // The events tool waits as long as the daemon holds its call.
  auto tool = harness::target_program(harness::quaylink_events_binary());
  tool.insert(tool.end(), {"-s", LIVE_STREAM, "-d", name});
  harness::Process asking(tool);
  constexpr int ROUNDS = 20;
  std::vector<StateAnswer> answers(ROUNDS);
  for (int round = 1; round <= ROUNDS; round++) {
    ask_state(name, LIVE_STREAM, &answers[round - 1]);  // the default time-out
    coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii", driver_state(1, round));
    const auto *event = recorder.wait_for("Event", round);
    ASSERT_NE(event, nullptr) << daemon.out();
    EXPECT_EQ(values_at(*event, 2), "channel=1 state=" + std::to_string(round));
  }
  // Every event came out while the GetState calls waited for the one read.
  for (const auto &answer : answers)
    EXPECT_FALSE(answer.done) << answer.values;
  StateAnswer ptz;
  ask_state(name, PTZ, &ptz);
  ASSERT_TRUE(harness::wait_until([&] { return ptz.done; }));
  EXPECT_EQ(ptz.values, "channel=1 state=20");

  // The read ends with its time-out, before a caller's default time-out
  // ends the call: each answer carries the last value read.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        for (const auto &answer : answers)
          if (!answer.done)
            return false;
        return true;
      },
      30000));
  for (const auto &answer : answers)
    EXPECT_EQ(answer.values, "accessed=true");
  EXPECT_EQ(asking.wait_exit(), 0) << asking.err();
  EXPECT_EQ(asking.out(), std::string(LIVE_STREAM) + " at " + name + ": accessed=true\n");
  auto calls = streamer.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Get"), 2) << "the start-up read, and one shared";
  EXPECT_THAT(daemon.out(), ::testing::ContainsRegex(
                                "WARNING: live_stream_translation:[0-9]+ "
                                "\\[live_stream_translation_set_initial_state\\]  Did not receive "
                                "a reply"));
  EXPECT_TRUE(daemon.running());
}
