// The event library as consumers see it on the bus.
#include "bus_environment.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::SignalRecorder;

namespace {

// The unique name under which this process's producers answer GetState.
std::string
own_unique_name()
{
  DBusGConnection *shared = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
  std::string name = dbus_bus_get_unique_name(dbus_g_connection_get_connection(shared));
  dbus_g_connection_unref(shared);
  return name;
}

// GetState of DECLARATION; the values as text, or "error NAME".
std::string
get_state(const std::string &declaration)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = harness::call(
      test_bus().connection(), own_unique_name(), EVENT_OBJECT_PATH, EVENT_INTERFACE, "GetState",
      g_variant_new("(s)", declaration.c_str()), &error);
  if (reply == nullptr) {
    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
    return std::string("error ") + (name != nullptr ? name : error->message);
  }
  return values_at({"", "", "", "", reply}, 0);
}

class EventLibrary : public ::testing::Test {
 protected:
  void SetUp() override
  {
    settle(events);
    events.clear();
  }

  SignalRecorder events{test_bus().connection(), {EVENT_INTERFACE}};
};

}  // namespace

TEST_F(EventLibrary, DeclaredEventUndeclaredCarryIdsAndValues)
{
  g_autoptr(EventProducer) producer = event_producer_new("Door sensor");
  ASSERT_NE(producer, nullptr);
  int open = 5;  // any non-zero int is a true truth value
  int count = -3;
  int first = event_producer_register(producer, "com.trelvo.Test.Door", "open", &open,
                                      EVENT_VALUE_BOOL, "count", &count, EVENT_VALUE_INT, nullptr);
  int second = event_producer_register(producer, "com.trelvo.Test.Other", nullptr);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);

  count = 4;
  g_autoptr(Event) event = event_producer_prepare_event(producer, first);
  ASSERT_NE(event, nullptr);
  count = 99;  // after preparing: not in the event
  int closed = 0;
  EXPECT_TRUE(event_set_value(event, "open", &closed));
  EXPECT_FALSE(event_set_value(event, "missing", &closed));
  EXPECT_TRUE(event_producer_send_event(producer, event, nullptr));
  EXPECT_TRUE(event_producer_undeclare(producer, first));
  EXPECT_FALSE(event_producer_undeclare(producer, first));

  ASSERT_NE(events.wait_for("Undeclared"), nullptr);
  ASSERT_EQ(events.members(), (std::vector<std::string>{"Declared", "Declared", "Event",
                                                         "Undeclared"}));
  const auto &declared = events.signals()[0];
  EXPECT_EQ(int_at(declared, 0), first);
  EXPECT_EQ(string_at(declared, 1), "com.trelvo.Test.Door");
  EXPECT_EQ(string_at(declared, 2), "Door sensor");
  EXPECT_EQ(values_at(declared, 3), "open=true count=-3");
  EXPECT_EQ(values_at(events.signals()[1], 3), "");
  const auto &sent = events.signals()[2];
  EXPECT_EQ(int_at(sent, 0), first);
  EXPECT_EQ(string_at(sent, 1), "com.trelvo.Test.Door");
  EXPECT_EQ(values_at(sent, 2), "open=false count=4");
  EXPECT_EQ(int_at(events.signals()[3], 0), first);
  EXPECT_EQ(string_at(events.signals()[3], 1), "com.trelvo.Test.Door");
}

TEST_F(EventLibrary, BadKeyListsRegisterNothing)
{
  g_autoptr(EventProducer) producer = event_producer_new("Bad keys");
  ASSERT_NE(producer, nullptr);
  int value = 1;
  EXPECT_EQ(event_producer_register(producer, "com.trelvo.Test.Bad", "v", &value, 3, nullptr), 0);
  EXPECT_EQ(event_producer_register(producer, "com.trelvo.Test.Bad", "v", nullptr, 1, nullptr), 0);
  EXPECT_EQ(event_producer_register(producer, "com.trelvo.Test.Bad", "v", &value, 1, "v", &value,
                                    1, nullptr),
            0);
  EXPECT_EQ(event_producer_register(producer, "com.trelvo.Test.Bad\xff", nullptr), 0);
  EXPECT_EQ(event_producer_prepare_event(producer, 0), nullptr);
  int good = event_producer_register(producer, "com.trelvo.Test.Good", nullptr);

  // Signals of one sender arrive in order: the good one is the first.
  const auto *declared = events.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(int_at(*declared, 0), good);
  EXPECT_EQ(events.signals().size(), 1u);
}

TEST_F(EventLibrary, GetStateCallsTheProducerCallbackFirst)
{
  struct State {
    int value = 1;
    int calls = 0;
    gpointer argument = &calls;
  } state;
  g_autoptr(EventProducer) producer = event_producer_new_full(
      "Counter",
      [](gpointer argument, gpointer data) {
        auto *state = static_cast<State *>(data);
        state->calls++;
        state->value = 42;
        state->argument = argument;
      },
      &state);
  int id = event_producer_register(producer, "com.trelvo.Test.Counter", "value", &state.value,
                                   EVENT_VALUE_INT, nullptr);
  ASSERT_GT(id, 0);

  EXPECT_EQ(get_state("com.trelvo.Test.Counter"), "value=42");
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.argument, nullptr);

  EXPECT_EQ(get_state("com.trelvo.Test.Unknown"),
            "error com.trelvo.Events.Error.UnknownDeclaration");
  event_producer_undeclare(producer, id);
  EXPECT_EQ(get_state("com.trelvo.Test.Counter"),
            "error com.trelvo.Events.Error.UnknownDeclaration");
  EXPECT_EQ(state.calls, 1);
  // GetState sends no Event.
  EXPECT_EQ(events.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(EventLibrary, FreeingAProducerWithdrawsWhatItDeclared)
{
  EventProducer *producer = event_producer_new("Short lived");
  int id = event_producer_register(producer, "com.trelvo.Test.Short", nullptr);
  event_producer_free(producer);
  const auto *undeclared = events.wait_for("Undeclared");
  ASSERT_NE(undeclared, nullptr);
  EXPECT_EQ(int_at(*undeclared, 0), id);
}

TEST(EventLibraryWithoutBus, ProducerIsNullWhenTheBusCannotBeReached)
{
  harness::ScratchDir dir;
  harness::Process probe(harness::target_program(EVENT_PROBE_BIN),
                         {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus-here")});
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.out(), "null\n");
}
