// PTZTranslation against a mocked PTZ coordinator on a private bus.
#include "bus_environment.h"
#include "ptz_translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::MockService;
using harness::SignalRecorder;

namespace {

const char COORDINATOR[] = "com.trelvo.PTZ.Coordinator";

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using PTZPtr = std::unique_ptr<PTZTranslation, Unref>;

// Argument list for a DriverState signal of signature "ii": the channel first, then the state,
// each boxed in a variant so that they fit one array.
GVariant *
driver_state(int channel, int state)
{
  GVariant *arguments[] = {g_variant_new_variant(g_variant_new_int32(channel)),
                           g_variant_new_variant(g_variant_new_int32(state))};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 2);
}

// Records the events interface alone, so members() lists declarations and events without the calls
// made to the mock.
class PTZ : public ::testing::Test {
 protected:
  void SetUp() override
  {
    settle(recorder);
    recorder.clear();
  }

  SignalRecorder recorder{test_bus().connection(), {EVENT_INTERFACE}};
};

}  // namespace

TEST_F(PTZ, DeclaresChannelAndStateReadFromTheCoordinator)
{
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 3})");
  PTZPtr translation(ptz_translation_new(1));
  Translation *base = TRANSLATION(translation.get());
  // The channel number ends the object path, and it is declared again as a value beside the state.
  EXPECT_STREQ(base->path, "/com/trelvo/PTZ/Coordinator/1");
  EXPECT_EQ(translation->state, 3);
  EXPECT_EQ(base->producer_callback, nullptr);

  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(int_at(*declared, 0), base->declaration_id);
  EXPECT_EQ(string_at(*declared, 1), "com.trelvo.PTZ.DriverState");
  EXPECT_EQ(string_at(*declared, 2), "PTZ driver state");
  EXPECT_EQ(values_at(*declared, 3), "channel=1 state=3");
}

// Two signals that must be dropped come before a valid one, whose Event shows that both have been
// handled.
TEST_F(PTZ, SignalsAboutOtherChannelsChangeNothing)
{
  MockService coordinator(test_bus(), "ptz_coordinator");
  PTZPtr translation(ptz_translation_new(1));

  coordinator.emit(COORDINATOR, "DriverState", "ii", driver_state(2, 7));
  // The channel matches here, so the unsigned types are the only reason to drop the signal.
  GVariant *unsigned_pair[] = {g_variant_new_variant(g_variant_new_uint32(1)),
                               g_variant_new_variant(g_variant_new_uint32(9))};
  coordinator.emit(COORDINATOR, "DriverState", "uu",
                   g_variant_new_array(G_VARIANT_TYPE_VARIANT, unsigned_pair, 2));
  coordinator.emit(COORDINATOR, "DriverState", "ii", driver_state(1, 7));
  const auto *event = recorder.wait_for("Event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(values_at(*event, 2), "channel=1 state=7");
  EXPECT_EQ(translation->state, 7);
  EXPECT_EQ(translation->channel, 1);
  // The values alone could not show that the first signal was dropped, as it carried state 7 too;
  // a single Event in the list does.
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Event"}));
}

// With two digits, the path for channel 1 is a prefix of this one, so the paths have to be
// compared whole.
TEST_F(PTZ, ChannelTwelveUsesItsOwnObject)
{
  // Gives channel 12 a state of its own, 5, which the declaration has to show.
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"channels": {"12": 5}})");
  PTZPtr translation(ptz_translation_new(12));
  EXPECT_STREQ(TRANSLATION(translation.get())->path, "/com/trelvo/PTZ/Coordinator/12");
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(values_at(*declared, 3), "channel=12 state=5");

  // The channel argument is 12 as well, so only the object path tells this signal from a valid
  // one.
  coordinator.emit(COORDINATOR, "DriverState", "ii", driver_state(12, 6),
                   "/com/trelvo/PTZ/Coordinator/1");  // another object: not ours
  coordinator.emit(COORDINATOR, "DriverState", "ii", driver_state(12, 4),
                   "/com/trelvo/PTZ/Coordinator/12");
  const auto *event = recorder.wait_for("Event");
  ASSERT_NE(event, nullptr);
  // wait_for() gives the first Event, so state=6 here would mean that the other object's signal
  // was taken.
  EXPECT_EQ(values_at(*event, 2), "channel=12 state=4");
}
