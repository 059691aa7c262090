// LiveStreamTranslation against a mocked streaming service on a private bus.
#include "bus_environment.h"
#include "live_stream_translation.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::LogCapture;
using harness::MockService;
using harness::SignalRecorder;

namespace {

const char DECLARATION[] = "com.trelvo.LiveStream.Accessed";
const char STREAMER[] = "com.trelvo.Streamer";

// Lets the unique_ptr own the reference that live_stream_translation_new() returns. A unique_ptr
// skips its deleter when it is empty, so g_object_unref() is not reached with a null pointer.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LiveStreamPtr = std::unique_ptr<LiveStreamTranslation, Unref>;

// Builds the argument list that emit() takes beside the signature "bt". A GVariant array holds
// elements of one type, so the boolean and the 64-bit number are each boxed in a variant. The new
// array takes over the floating children, so nothing here has to be freed.
GVariant *
client_connected(bool connected, guint64 client)
{
  GVariant *arguments[] = {g_variant_new_variant(g_variant_new_boolean(connected)),
                           g_variant_new_variant(g_variant_new_uint64(client))};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 2);
}

// Start-up parameters for the mock as JSON: params(3) gives {"clients": 3}.
std::string
params(int clients)
{
  return "{\"clients\": " + std::to_string(clients) + "}";
}

// Signals of the events interface and the mock's MethodCalled, in arrival
// order, as "Declared", "Event accessed=true", "call SetEmitClientConnected".
std::vector<std::string>
story(const SignalRecorder &recorder)
{
  std::vector<std::string> lines;
  for (const auto &signal : recorder.signals()) {
    if (signal.member == "MethodCalled")
      lines.push_back("call " + string_at(signal, 0));
    else if (signal.member == "Event")
      lines.push_back("Event " + values_at(signal, 2));
    else
      lines.push_back(signal.member);
  }
  return lines;
}

// Fixture for one translation and its mocked service. The recorder listens to the events interface
// and to the mock's own interface on one connection, which is what lets story() show calls and
// events in a single order.
class LiveStream : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The bus is shared between tests, so signals of an earlier one may still be on their way.
    // Settling before the clear keeps them out of this test's record; in the other order they
    // could arrive after it.
    settle(recorder);
    recorder.clear();
  }

  SignalRecorder recorder{test_bus().connection(), {EVENT_INTERFACE, "org.freedesktop.DBus.Mock"}};
  LogCapture logs;

  std::vector<std::string> warnings() const { return logs.texts(G_LOG_LEVEL_WARNING); }

  // GetState of the live stream declaration; "error NAME" on failure. Any
  // signal the translation sent before it has arrived when this returns.
  std::string get_state() { return own_state(DECLARATION); }
};

}  // namespace

TEST_F(LiveStream, ClientCountAtStartDecidesAccessed)
{
  // A count above 0 means accessed, so 1 and 3 give true while 0 and the negative -1 give false.
  struct Case {
    int clients;
    const char *accessed;
  } cases[] = {{0, "false"}, {1, "true"}, {3, "true"}, {-1, "false"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.clients);
    // Without this, wait_for("Declared") would find the declaration of the round before.
    recorder.clear();
    // The service has to be there before the translation is made, as construction reads the count.
    // Being declared first, it is also destroyed last, so the translation does not see its service
    // leave.
    MockService streamer(test_bus(), "streamer", params(c.clients));
    LiveStreamPtr translation(live_stream_translation_new());
    Translation *base = TRANSLATION(translation.get());

    const auto *declared = recorder.wait_for("Declared");
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(int_at(*declared, 0), base->declaration_id);
    EXPECT_EQ(string_at(*declared, 1), DECLARATION);
    EXPECT_EQ(string_at(*declared, 2), "Live stream accessed events");
    EXPECT_EQ(values_at(*declared, 3), std::string("accessed=") + c.accessed);
    EXPECT_EQ(translation->accessed, std::string(c.accessed) == "true" ? 1 : 0);
    EXPECT_NE(base->signal_proxy, nullptr);
    EXPECT_EQ(base->producer_callback, live_stream_translation_producer_callback);
    // Construction reads, and asks nothing else of the service.
    EXPECT_EQ(streamer.calls(), std::vector<std::string>{"Get"});
  }
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// The client numbers are the extremes of the range, 0 with true and G_MAXUINT64 with false, so
// accessed has to follow the boolean and not the number.
TEST_F(LiveStream, ClientConnectedSendsItsTruthValue)
{
  MockService streamer(test_bus(), "streamer", params(0));
  LiveStreamPtr translation(live_stream_translation_new());
  int id = TRANSLATION(translation.get())->declaration_id;

  streamer.emit(STREAMER, "ClientConnected", "bt", client_connected(true, 0));
  // Waiting between the two emissions lets the field be checked after each signal; sent together,
  // the second could overwrite the 1 before it was seen.
  ASSERT_NE(recorder.wait_for("Event", 1), nullptr);
  EXPECT_EQ(translation->accessed, 1);
  streamer.emit(STREAMER, "ClientConnected", "bt", client_connected(false, G_MAXUINT64));
  const auto *second = recorder.wait_for("Event", 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(translation->accessed, 0);

  auto sent = recorder.with_member("Event");
  EXPECT_EQ(values_at(*sent[0], 2), "accessed=true");
  EXPECT_EQ(values_at(*sent[1], 2), "accessed=false");
  for (const auto *event : sent) {
    EXPECT_EQ(int_at(*event, 0), id);
    EXPECT_EQ(string_at(*event, 1), DECLARATION);
  }
}

TEST_F(LiveStream, SignalsOnlyFromTheServicesCurrentOwner)
{
  MockService streamer(test_bus(), "streamer", params(0));
  LiveStreamPtr translation(live_stream_translation_new());
  Translation *base = TRANSLATION(translation.get());
  int id = base->declaration_id;

  // Let every such signal reach this process, so that the check is dbus-glib's
  // own and not just the bus's routing.
  DBusConnection *shared = dbus_g_connection_get_connection(base->connection);
  // The rule names no sender, so the bus delivers signals of this interface from any connection
  // and not just from the owner of the name.
  const char *everything = "type='signal',interface='com.trelvo.Streamer'";
  const char *every_owner_change = "type='signal',member='NameOwnerChanged'";
  dbus_bus_add_match(shared, everything, nullptr);
  dbus_bus_add_match(shared, every_owner_change, nullptr);
  std::vector<std::string> arrived;  // "sender member" of those signals
  // Notes each signal and returns NOT_YET_HANDLED, so the message still goes on to dbus-glib,
  // whose decision is under test.
  auto note = [](DBusConnection *, DBusMessage *message, void *data) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL)
      static_cast<std::vector<std::string> *>(data)->push_back(
          std::string(dbus_message_get_sender(message)) + " " + dbus_message_get_member(message));
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  };
  dbus_connection_add_filter(shared, note, &arrived, nullptr);

  // A connection of its own has its own unique name and does not own the streamer's name; apart
  // from the sender, its signal looks like a real one.
  g_autoptr(GDBusConnection) impostor = test_bus().new_connection();
  // Carries TRUE while the service has 0 clients, so accepting it would show up as "Event
  // accessed=true" in the story below.
  g_dbus_connection_emit_signal(impostor, nullptr, "/com/trelvo/Streamer", STREAMER,
                                "ClientConnected", g_variant_new("(bt)", TRUE, (guint64) 1),
                                nullptr);
  // Claims a change of owner for the streamer's name. Had it been believed, the declaration would
  // not have kept its id, and the story would hold more than one Declared or an Undeclared.
  g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged",
                                g_variant_new("(sss)", STREAMER, streamer.unique_name().c_str(), ""),
                                nullptr);
  // Both signals have to be written out before the owner emits. The owner's Event then marks the
  // point by which the impostor's would have had their effect.
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  // The owner's own signal comes after the impostor's.
  streamer.emit(STREAMER, "ClientConnected", "bt", client_connected(false, 2));
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  EXPECT_EQ(get_state(), "accessed=false");

  // The filter holds a pointer to the local vector. Removal finds it by the same function and data
  // pointer that were given when it was added.
  dbus_connection_remove_filter(shared, note, &arrived);
  dbus_bus_remove_match(shared, everything, nullptr);
  dbus_bus_remove_match(shared, every_owner_change, nullptr);
  // The impostor's signals did reach this process; dbus-glib dropped them.
  const std::string impostor_name = g_dbus_connection_get_unique_name(impostor);
  EXPECT_THAT(arrived, ::testing::Contains(impostor_name + " ClientConnected"));
  EXPECT_THAT(arrived, ::testing::Contains(impostor_name + " NameOwnerChanged"));
  // The last "call Get" comes from get_state(), because GetState makes the translation read the
  // count again. The Event is sent although accessed was already false: a valid signal is passed
  // on even when the value stays the same.
  EXPECT_EQ(story(recorder), (std::vector<std::string>{"call Get", "Declared",
                                                       "Event accessed=false", "call Get"}));
  EXPECT_EQ(base->declaration_id, id);
}

TEST_F(LiveStream, DisposeReleasesEverythingOnce)
{
  MockService streamer(test_bus(), "streamer", params(1));
  LiveStreamPtr translation(live_stream_translation_new());
  Translation *base = TRANSLATION(translation.get());
  // Kept now because dispose overwrites the field, and Undeclared has to carry the old id.
  int id = base->declaration_id;

  // Runs dispose without giving up the reference, so the fields can still be read afterwards.
  // GObject allows dispose to run more than once, and the final unref runs it again.
  g_object_run_dispose(G_OBJECT(translation.get()));
  g_object_run_dispose(G_OBJECT(translation.get()));
  // -1 stands for a withdrawn declaration.
  EXPECT_EQ(base->declaration_id, -1);
  EXPECT_EQ(base->producer, nullptr);
  EXPECT_EQ(base->connection, nullptr);
  EXPECT_EQ(base->bus_proxy, nullptr);
  EXPECT_EQ(base->signal_proxy, nullptr);
  EXPECT_EQ(base->path, nullptr);
  // A signal now reaches nothing.
  streamer.emit(STREAMER, "ClientConnected", "bt", client_connected(true, 3));
  EXPECT_EQ(streamer.calls(), (std::vector<std::string>{"Get"}));

  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  EXPECT_EQ(int_at(*recorder.with_member("Undeclared")[0], 0), id);
  // Asked before the counts below: once this returns, signals sent earlier have arrived, so a
  // second Undeclared or a stray Event would be counted.
  EXPECT_EQ(get_state(), "error com.trelvo.Events.Error.UnknownDeclaration");
  EXPECT_EQ(recorder.with_member("Undeclared").size(), 1u);
  EXPECT_EQ(recorder.with_member("Event").size(), 0u);
}

TEST_F(LiveStream, WrongSignalSignaturesAreIgnored)
{
  MockService streamer(test_bus(), "streamer", params(0));
  LiveStreamPtr translation(live_stream_translation_new());

  // First wrong form: the boolean alone, without the client number.
  GVariant *lone[] = {g_variant_new_variant(g_variant_new_boolean(TRUE))};
  streamer.emit(STREAMER, "ClientConnected", "b", g_variant_new_array(G_VARIANT_TYPE_VARIANT, lone, 1));
  // Second wrong form: the right number of arguments, but a string where the boolean belongs.
  GVariant *swapped[] = {g_variant_new_variant(g_variant_new_string("yes")),
                         g_variant_new_variant(g_variant_new_uint64(1))};
  streamer.emit(STREAMER, "ClientConnected", "st",
                g_variant_new_array(G_VARIANT_TYPE_VARIANT, swapped, 2));
  // The valid signal goes last, so its Event shows that the two wrong ones have been dealt with. A
  // count of exactly one then proves that they were dropped.
  streamer.emit(STREAMER, "ClientConnected", "bt", client_connected(false, 4));
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  EXPECT_EQ(get_state(), "accessed=false");
  EXPECT_EQ(recorder.with_member("Event").size(), 1u);
  EXPECT_EQ(values_at(*recorder.with_member("Event")[0], 2), "accessed=false");
}

// GetState waits for the count that its callback reads; calls that come
// meanwhile wait for the same read. A failed read leaves the last value.
TEST_F(LiveStream, GetStateCallsShareOneReadAndKeepTheLastValue)
{
  MockService streamer(test_bus(), "streamer", params(0));
  LiveStreamPtr translation(live_stream_translation_new());
  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  // The translation still holds 0 from its start, so an answer of true can come only from a new
  // read that sees 4.
  g_autoptr(GVariant) updated = streamer.mock_call(
      "UpdateProperties", g_variant_new_parsed("(%s, {'CurrentNumClients': <int32 4>})", STREAMER));

  StateAnswer answers[3];
  for (auto &answer : answers)
    ask_state(own_unique_name(), DECLARATION, &answer);
  settle(recorder);  // all three have reached the translation
  for (const auto &answer : answers)
    EXPECT_FALSE(answer.done);
  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  // The last call asked stands for all three, as they are expected to be answered in order.
  ASSERT_TRUE(harness::wait_until([&] { return answers[2].done; }));
  for (const auto &answer : answers)
    EXPECT_EQ(answer.values, "accessed=true");
  EXPECT_EQ(translation->accessed, 1);
  // The first Get is from construction and the second serves all three GetState calls; one read
  // per call would show four.
  EXPECT_EQ(streamer.calls(), (std::vector<std::string>{"Get", "SetGet", "Get", "SetGet"}));

  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "error"));
  EXPECT_EQ(get_state(), "accessed=true");
  // MatchesRegex has to match the whole text, so the source line number is left open. ElementsAre
  // also requires that this is the only warning.
  EXPECT_THAT(warnings(), ::testing::ElementsAre(::testing::MatchesRegex(
                              "live_stream_translation:[0-9]+ "
                              "\\[live_stream_translation_set_initial_state\\]  Service is busy")));
  EXPECT_EQ(recorder.with_member("Event").size(), 0u) << "GetState sends no event";
}

// Whatever was in flight at dispose goes nowhere; the calls that waited for
// it are answered.
TEST_F(LiveStream, DisposeWithAReadInFlight)
{
  MockService streamer(test_bus(), "streamer", params(1));
  LiveStreamPtr translation(live_stream_translation_new());
  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  StateAnswer answer;
  ask_state(own_unique_name(), DECLARATION, &answer);
  // The three calls are the Get of construction, SetGet and the Get made for GetState. Waiting for
  // the third makes sure that the read is in flight before the translation goes.
  ASSERT_TRUE(harness::wait_until([&] { return streamer.calls().size() == 3; }));

  // Drops the only reference held here, so dispose runs while the service still owes its answer.
  translation.reset();
  ASSERT_TRUE(harness::wait_until([&] { return answer.done; }));
  EXPECT_EQ(answer.values, "error com.trelvo.Events.Error.UnknownDeclaration");
  // Makes the service answer the read it held, now that the translation is gone. The late reply
  // must cause neither a warning nor another declaration.
  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  settle(recorder);
  EXPECT_EQ(recorder.with_member("Declared").size(), 1u);
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}
