// The event library as consumers see it on the bus.
#include "bus_environment.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::SignalRecorder;

namespace {

// GetState of DECLARATION; the values as text, or "error NAME".
std::string
get_state(const std::string &declaration)
{
  return own_state(declaration);
}

// Records the event interface's signals for each test. The tests compare whole lists of signals,
// so anything left over from an earlier test would make them fail.
class EventLibrary : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Settling comes before clearing: a late signal from an earlier test must be in the recorder
    // by then to be thrown away.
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
  // Keys come as name, address and type, ended by a null pointer. The library keeps the addresses
  // and reads the variables again later, so they must stay alive as long as the declaration can be
  // read.
  int first = event_producer_register(producer, "com.trelvo.Test.Door", "open", &open,
                                      EVENT_VALUE_BOOL, "count", &count, EVENT_VALUE_INT, nullptr);
  int second = event_producer_register(producer, "com.trelvo.Test.Other", nullptr);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);

  // Preparing copies the values. Declared carries -3 from registration, the event carries 4 from
  // this line, and the 99 set afterwards appears in neither.
  count = 4;
  g_autoptr(Event) event = event_producer_prepare_event(producer, first);
  ASSERT_NE(event, nullptr);
  count = 99;  // after preparing: not in the event
  int closed = 0;
  // Replaces the value in this event only; the variable behind the key stays 5. A key that was not
  // registered is refused and leaves the event as it was.
  EXPECT_TRUE(event_set_value(event, "open", &closed));
  EXPECT_FALSE(event_set_value(event, "missing", &closed));
  EXPECT_TRUE(event_producer_send_event(producer, event, nullptr));
  EXPECT_TRUE(event_producer_undeclare(producer, first));
  EXPECT_FALSE(event_producer_undeclare(producer, first));

  // Undeclared is the last signal sent, so once it is here the earlier ones can be compared as a
  // complete list.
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

// An event prepared before its declaration is withdrawn still takes values,
// and is not sent.
TEST_F(EventLibrary, AnEventOutlivesItsDeclaration)
{
  g_autoptr(EventProducer) producer = event_producer_new("Brief");
  ASSERT_NE(producer, nullptr);
  int count = 1;
  int id = event_producer_register(producer, "com.trelvo.Test.Brief", "count", &count,
                                   EVENT_VALUE_INT, nullptr);
  // The event is prepared while the id is still declared. Withdrawing the id leaves the event
  // usable in memory, but sending it then returns false.
  g_autoptr(Event) event = event_producer_prepare_event(producer, id);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event_producer_undeclare(producer, id));
  int later = 2;
  EXPECT_TRUE(event_set_value(event, "count", &later));
  EXPECT_FALSE(event_producer_send_event(producer, event, nullptr));

  // No signal marks the absence of an Event, so the test settles before it compares the list.
  settle(events);
  EXPECT_EQ(events.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(EventLibrary, BadKeyListsRegisterNothing)
{
  g_autoptr(EventProducer) producer = event_producer_new("Bad keys");
  ASSERT_NE(producer, nullptr);
  int value = 1;
  // Each call breaks one rule: a type that is not accepted, a null address, a key given twice, and
  // a name that is not valid UTF-8. All return 0, which is therefore never a valid id, as the
  // prepare call below confirms.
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
    // Starts out non-null, so that the null found later must have been written by the callback.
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

  // Neither an unknown name nor a withdrawn one reaches the callback, so the count of calls stays
  // at 1.
  EXPECT_EQ(get_state("com.trelvo.Test.Unknown"),
            "error com.trelvo.Events.Error.UnknownDeclaration");
  event_producer_undeclare(producer, id);
  EXPECT_EQ(get_state("com.trelvo.Test.Counter"),
            "error com.trelvo.Events.Error.UnknownDeclaration");
  EXPECT_EQ(state.calls, 1);
  // GetState sends no Event.
  EXPECT_EQ(events.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

// A producer whose callback starts something that ends later holds the
// answers; they carry the values at their release.
TEST_F(EventLibrary, HeldGetStateIsAnsweredAtTheRelease)
{
  struct State {
    int value = 1;
    int calls = 0;
    // Filled in after creation, because the callback needs the producer it belongs to and that
    // does not exist until the constructor returns. It must be set before the first GetState.
    EventProducer *producer = nullptr;
  } state;
  g_autoptr(EventProducer) producer = event_producer_new_full(
      "Slow counter",
      [](gpointer, gpointer data) {
        auto *state = static_cast<State *>(data);
        state->calls++;
        event_producer_hold_state(state->producer);
      },
      &state);
  state.producer = producer;
  ASSERT_GT(event_producer_register(producer, "com.trelvo.Test.Slow", "value", &state.value,
                                    EVENT_VALUE_INT, nullptr),
            0);
  int other = 3;
  g_autoptr(EventProducer) unheld = event_producer_new("Other");
  event_producer_register(unheld, "com.trelvo.Test.Other", "other", &other, EVENT_VALUE_INT,
                          nullptr);

  StateAnswer first, second;
  ask_state(own_unique_name(), "com.trelvo.Test.Slow", &first);
  ask_state(own_unique_name(), "com.trelvo.Test.Slow", &second);
  // This call is answered while the two before it wait, so a hold affects only its own producer
  // and does not block the main loop.
  EXPECT_EQ(get_state("com.trelvo.Test.Other"), "other=3") << "other producers answer";
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(second.done);
  EXPECT_EQ(state.calls, 2);

  state.value = 42;
  // The callback ran twice and so held twice, yet one release answers both calls. The value
  // changed from 1 to 42 after the calls came in, and both answers carry 42.
  event_producer_release_state(producer);
  ASSERT_TRUE(harness::wait_until([&] { return second.done; }));
  EXPECT_EQ(first.values, "value=42");
  EXPECT_EQ(second.values, "value=42");

  // Freeing a held producer answers too.
  StateAnswer last;
  ask_state(own_unique_name(), "com.trelvo.Test.Slow", &last);
  // Lets the call reach the producer and be held again; freed earlier, the producer would have no
  // waiting call to answer.
  settle(events);
  EXPECT_FALSE(last.done);
  // Also sets the pointer to null, so the automatic cleanup at the end of the scope does not free
  // the producer a second time.
  g_clear_pointer(&producer, event_producer_free);
  ASSERT_TRUE(harness::wait_until([&] { return last.done; }));
  EXPECT_EQ(last.values, "value=42");
}

TEST_F(EventLibrary, FreeingAProducerWithdrawsWhatItDeclared)
{
  // A plain pointer, since the test itself frees the producer and then looks for the signal.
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
  // The probe runs as a process of its own with a bus address where no socket exists, which leaves
  // this process's connection to the test bus alone. Exit status 0 with "null" printed shows that
  // the failure comes back as a null producer and does not end the program.
  harness::Process probe(harness::target_program(EVENT_PROBE_BIN),
                         {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus-here")});
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(probe.out(), "null\n");
}
