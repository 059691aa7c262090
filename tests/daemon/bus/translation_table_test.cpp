// What each translation declares, sends and ignores against its mocked
// service: one test for both, what differs in the TranslationKind. The
// service coming, going and misbehaving is in translation_lifecycle_test.
#include "live_stream_translation.h"
#include "ptz_translation.h"
#include "translation_table.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <gmock/gmock.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Translations = TranslationTable;
// What only the live stream does: GetState reads the client count.
using LiveStreamRead = TranslationTable;
// What only the PTZ translation has: a channel.
using PTZChannel = TranslationTable;

// What get_state() gives once the declaration is no longer registered.
const char *const UNKNOWN = "error com.trelvo.Events.Error.UnknownDeclaration";

}  // namespace

TEST_P(Translations, DeclaresTheStateReadAtStart)
{
  // For the live stream these give false, true, true and false, so 3 shows that the count isn't
  // kept as it is, and -1 that a negative count means no client. The PTZ translation has to carry
  // all four unchanged.
  for (int state : {0, 1, 3, -1}) {
    SCOPED_TRACE(state);
    recorder.clear();
    auto service = start_service(state);
    // Declared after the service, the translation is destroyed before it in each round, so it goes
    // while its service is still on the bus.
    TranslationPtr translation = create();

    const auto *declared = recorder.wait_for("Declared");
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(int_at(*declared, 0), translation->declaration_id);
    EXPECT_EQ(string_at(*declared, 1), kind().declaration);
    EXPECT_EQ(string_at(*declared, 2), kind().producer);
    EXPECT_EQ(values_at(*declared, 3), kind().values(state));
    EXPECT_EQ(kind().kept(translation.get()), kind().kept_for(state));
    EXPECT_STREQ(translation->path, kind().path);
    EXPECT_NE(translation->signal_proxy, nullptr);
    EXPECT_EQ(translation->producer_callback, kind().producer_callback);
    // Construction reads, and asks nothing else of the service.
    EXPECT_EQ(service->calls(), std::vector<std::string>{"Get"});
  }
  // Checked after the loop, so it covers all four states.
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_P(Translations, SignalSendsTheNewState)
{
  auto service = start_service(0);
  TranslationPtr translation = create();
  int id = translation->declaration_id;

  emit(*service, 1);
  // The wait between the two signals ties each kept value to its own signal: the state is checked
  // as 1 before the 0 is sent.
  ASSERT_NE(recorder.wait_for("Event", 1), nullptr);
  EXPECT_EQ(kind().kept(translation.get()), kind().kept_for(1));
  emit(*service, 0);
  ASSERT_NE(recorder.wait_for("Event", 2), nullptr);
  EXPECT_EQ(kind().kept(translation.get()), kind().kept_for(0));

  auto sent = recorder.with_member("Event");
  EXPECT_EQ(values_at(*sent[0], 2), kind().values(1));
  EXPECT_EQ(values_at(*sent[1], 2), kind().values(0));
  for (const auto *event : sent) {
    EXPECT_EQ(int_at(*event, 0), id);
    EXPECT_EQ(string_at(*event, 1), kind().declaration);
  }
  EXPECT_EQ(service->calls(), std::vector<std::string>{"Get"}) << "a signal asks nothing";
}

TEST_P(Translations, SignalsNotForItChangeNothing)
{
  auto service = start_service(0);
  TranslationPtr translation = create();

  // The ignored signals go out first and a valid one last, from the same service. Signals of one
  // sender arrive in order, so once the valid one's event is there, the others have been dealt
  // with.
  kind().emit_ignored(*service);
  emit(*service, 0);
  const auto *event = recorder.wait_for("Event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(values_at(*event, 2), kind().values(0));
  EXPECT_EQ(kind().kept(translation.get()), kind().kept_for(0));
  EXPECT_EQ(get_state(), kind().values(0));
  // A single event shows that the ignored signals sent none, not even one with unchanged values.
  EXPECT_EQ(recorder.with_member("Event").size(), 1u);
}

TEST_P(Translations, SignalsOnlyFromTheServicesCurrentOwner)
{
  auto service = start_service(0);
  TranslationPtr translation = create();
  int id = translation->declaration_id;

  // Let every such signal reach this process, so that the check is dbus-glib's
  // own and not just the bus's routing.
  DBusConnection *shared = dbus_g_connection_get_connection(translation->connection);
  // The rule names no sender, so the bus delivers this interface's signals whoever emits them.
  const std::string everything = std::string("type='signal',interface='") + kind().interface + "'";
  const char *every_owner_change = "type='signal',member='NameOwnerChanged'";
  dbus_bus_add_match(shared, everything.c_str(), nullptr);
  dbus_bus_add_match(shared, every_owner_change, nullptr);
  std::vector<std::string> arrived;  // "sender member" of those signals
  // The filter just takes notes. Returning NOT_YET_HANDLED passes each message on to dbus-glib;
  // returning HANDLED would keep the signals from the translation and make the test prove nothing.
  auto note = [](DBusConnection *, DBusMessage *message, void *data) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL)
      static_cast<std::vector<std::string> *>(data)->push_back(
          std::string(dbus_message_get_sender(message)) + " " + dbus_message_get_member(message));
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  };
  dbus_connection_add_filter(shared, note, &arrived, nullptr);

  g_autoptr(GDBusConnection) impostor = test_bus().new_connection();
  // The impostor claims state 1 and the real owner later 0, so an accepted forgery would show up
  // in the story as an event with other values.
  g_dbus_connection_emit_signal(impostor, nullptr, kind().path, kind().interface, kind().signal,
                                kind().arguments(1), nullptr);
  // The arguments are the name, its old owner and its new one. An empty new owner says that the
  // service has left, and a translation that believed it would withdraw its declaration.
  g_dbus_connection_emit_signal(
      impostor, nullptr, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      g_variant_new("(sss)", kind().service, service->unique_name().c_str(), ""), nullptr);
  // GDBus queues signals, so without the flush they could reach the bus after the owner's signal,
  // and the wait below would end too early.
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  // The owner's own signal comes after the impostor's.
  emit(*service, 0);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  EXPECT_EQ(get_state(), kind().values(0));

  // libdbus finds the filter by function and data together, so both have to be the ones it was
  // added with. It must not stay behind, as it points to a local vector.
  dbus_connection_remove_filter(shared, note, &arrived);
  dbus_bus_remove_match(shared, everything.c_str(), nullptr);
  dbus_bus_remove_match(shared, every_owner_change, nullptr);
  // The impostor's signals did reach this process; dbus-glib dropped them.
  const std::string impostor_name = g_dbus_connection_get_unique_name(impostor);
  EXPECT_THAT(arrived, Contains(impostor_name + " " + kind().signal));
  EXPECT_THAT(arrived, Contains(impostor_name + " NameOwnerChanged"));
  std::vector<std::string> expected = {"call Get", "Declared " + kind().values(0),
                                       "Event " + kind().values(0)};
  // The get_state() above makes the live stream read its count once more, which the mock records
  // after the event.
  if (kind().reads_for_get_state)
    expected.push_back("call Get");
  // The full story also rules out an "Undeclared", which the forged owner change would have
  // caused.
  EXPECT_EQ(story(), expected);
  EXPECT_EQ(translation->declaration_id, id);
}

TEST_P(Translations, DisposeReleasesEverythingOnce)
{
  auto service = start_service(1);
  TranslationPtr translation = create();
  int id = translation->declaration_id;

  g_object_run_dispose(G_OBJECT(translation.get()));
  // GObject may run dispose more than once, so a second run has to find everything cleared and do
  // nothing.
  g_object_run_dispose(G_OBJECT(translation.get()));
  // The object itself lives on, since the test still holds its reference; that is why its fields
  // can be read here.
  EXPECT_EQ(translation->declaration_id, -1);
  EXPECT_EQ(translation->producer, nullptr);
  EXPECT_EQ(translation->connection, nullptr);
  EXPECT_EQ(translation->bus_proxy, nullptr);
  EXPECT_EQ(translation->signal_proxy, nullptr);
  EXPECT_EQ(translation->path, nullptr);
  // A signal now reaches nothing.
  emit(*service, 0);

  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  EXPECT_EQ(int_at(*recorder.with_member("Undeclared")[0], 0), id);
  // Asking also makes a round trip to the event service before the signals are counted below.
  EXPECT_EQ(get_state(), UNKNOWN);
  EXPECT_EQ(recorder.with_member("Undeclared").size(), 1u);
  EXPECT_THAT(recorder.with_member("Event"), IsEmpty());
  EXPECT_EQ(service->calls(), std::vector<std::string>{"Get"});
}

// The live stream's GetState waits for the count that its callback reads,
// and calls that come meanwhile wait for that same read; the PTZ
// translation answers from what it holds. A failed read leaves the last
// value.
TEST_P(Translations, GetStateWhileTheServiceTakesItsTime)
{
  auto service = start_service(0);
  TranslationPtr translation = create();
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  // The property changes without a signal, so the service now says 4 while the translation still
  // holds 0. The answer therefore tells where it came from: a live stream that reads gives
  // "accessed=true", the PTZ translation gives "channel=1 state=0".
  set_state(*service, 4);
  const bool reads = kind().reads_for_get_state;
  const int answered = reads ? 4 : 0;

  StateAnswer answers[3];
  for (auto &answer : answers)
    ask_state(own_unique_name(), kind().declaration, &answer);
  auto all_done = [&] {
    for (const auto &answer : answers)
      if (!answer.done)
        return false;
    return true;
  };
  if (reads) {
    // With the service's reply held back, none of the three may be answered yet, not even with the
    // old value.
    settle(recorder);  // all three have reached the translation
    for (const auto &answer : answers)
      EXPECT_FALSE(answer.done);
  } else {
    ASSERT_TRUE(harness::wait_until(all_done)) << "answered at once";
  }
  // Switching the mode lets the held reply go, and with it the three waiting answers.
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  ASSERT_TRUE(harness::wait_until(all_done));
  for (const auto &answer : answers)
    EXPECT_EQ(answer.values, kind().values(answered));
  EXPECT_EQ(kind().kept(translation.get()), kind().kept_for(answered));
  std::vector<std::string> calls = {"Get", "SetGet", "SetGet"};
  // Inserted at position 2, between the two mode changes: Get at start, SetGet, the shared Get,
  // SetGet.
  if (reads)
    calls.insert(calls.begin() + 2, "Get");  // one read for the three calls
  EXPECT_EQ(service->calls(), calls);

  // The live stream's next read now fails: it warns and answers with the value from before. The
  // PTZ translation doesn't read, so it has nothing to warn about.
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "error"));
  EXPECT_EQ(get_state(), kind().values(answered));
  if (reads)
    EXPECT_THAT(warnings(), ElementsAre(read_warning("Service is busy")));
  else
    EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(recorder.with_member("Event"), IsEmpty()) << "GetState sends no event";
}

// The suite is named after the alias, not the class, so the three aliases of one fixture can each
// run with their own kinds.
INSTANTIATE_TEST_SUITE_P(BothTranslations, Translations,
                         ::testing::Values(LIVE_STREAM_KIND, PTZ_KIND), kind_name);

// Whatever was in flight at dispose goes nowhere; the GetState calls that
// waited for it are answered.
TEST_P(LiveStreamRead, DisposeWithAReadInFlight)
{
  auto service = start_service(1);
  TranslationPtr translation = create();
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  StateAnswer answer;
  ask_state(own_unique_name(), kind().declaration, &answer);
  // The three calls are the Get at start, the SetGet and the Get that the question caused. Waiting
  // for the third makes sure that the read is under way before the translation goes.
  ASSERT_TRUE(harness::wait_until([&] { return service->calls().size() == 3; }));

  translation.reset();
  ASSERT_TRUE(harness::wait_until([&] { return answer.done; }));
  EXPECT_EQ(answer.values, UNKNOWN);
  // Now the held reply is sent, after the translation has gone. It must neither declare anew nor
  // warn, and settling gives it the time to do so if it would.
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  settle(recorder);
  EXPECT_EQ(recorder.with_member("Declared").size(), 1u);
  EXPECT_THAT(warnings(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(LiveStreamOnly, LiveStreamRead, ::testing::Values(LIVE_STREAM_KIND),
                         kind_name);

// The object of channel 12, and only its own channel's signals from it.
TEST_P(PTZChannel, TwelveUsesItsOwnObject)
{
  auto service = start_service(0, R"("channels": {"12": 5})");
  // Made directly, since create() takes the kind's constructor, which is fixed to channel 1.
  TranslationPtr translation(TRANSLATION(ptz_translation_new(12)));
  EXPECT_STREQ(translation->path, "/com/trelvo/PTZ/Coordinator/12");
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  // The state is 5 from the channel's own entry, not the 0 that the mock was started with.
  EXPECT_EQ(values_at(*declared, 3), "channel=12 state=5");

  auto driver_state = [](int channel, int state) {
    // The items are floating, and the array takes them over, so nothing is released here.
    GVariant *items[] = {g_variant_new_variant(g_variant_new_int32(channel)),
                         g_variant_new_variant(g_variant_new_int32(state))};
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
  };
  // The channel in the arguments is right and just the object is wrong, so it is the path that has
  // to sort this one out. Its state 6 differs from the 4 sent next, which tells the two apart.
  service->emit(kind().interface, kind().signal, "ii", driver_state(12, 6),
                "/com/trelvo/PTZ/Coordinator/1");  // another object: not ours
  service->emit(kind().interface, kind().signal, "ii", driver_state(12, 4),
                "/com/trelvo/PTZ/Coordinator/12");
  const auto *event = recorder.wait_for("Event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(values_at(*event, 2), "channel=12 state=4");
  settle(recorder);
  EXPECT_EQ(recorder.with_member("Event").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PTZOnly, PTZChannel, ::testing::Values(PTZ_KIND), kind_name);
