// Clients and services that misbehave: nothing they send stops the main
// loop, and what is kept for them is bounded.
#include "live_stream_translation.h"
#include "translation_table.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <dbus/dbus.h>
#include <functional>
#include <gmock/gmock.h>
#include <map>

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const char LIVE_STREAM[] = "com.trelvo.LiveStream.Accessed";

// A client on a libdbus connection of its own that sends calls and never
// reads what comes back.
class DeafClient {
 public:
  DeafClient()
  {
    connection_ = dbus_connection_open_private(test_bus().address().c_str(), nullptr);
    if (connection_ != nullptr)
      dbus_bus_register(connection_, nullptr);
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  }
  ~DeafClient()
  {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }

  // GetState with ARGUMENTS (type, value pointer pairs ended by
  // DBUS_TYPE_INVALID), expecting a reply unless NO_REPLY.
  void get_state(bool no_reply, int first_type, ...)
  {
    DBusMessage *call = dbus_message_new_method_call(own_unique_name().c_str(), EVENT_OBJECT_PATH,
                                                     EVENT_INTERFACE, "GetState");
    va_list arguments;
    va_start(arguments, first_type);
    dbus_message_append_args_valist(call, first_type, arguments);
    va_end(arguments);
    dbus_message_set_no_reply(call, no_reply);
    dbus_connection_send(connection_, call, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(call);
  }

 private:
  DBusConnection *connection_ = nullptr;
};

// GetState of the live stream from the test's own connection with
// PARAMETERS: the error's name and text, or the values.
std::string
ask(GVariant *parameters)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      harness::call(test_bus().connection(), own_unique_name(), EVENT_OBJECT_PATH,
                    EVENT_INTERFACE, "GetState", parameters, &error);
  if (reply != nullptr)
    return values_at({"", "", "", "", reply}, 0);
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  g_dbus_error_strip_remote_error(error);
  return std::string(name != nullptr ? name : "") + ": " + error->message;
}

class Abuse : public TranslationTable {};
// Only the live stream's GetState calls wait for a read.
class HeldCalls : public TranslationTable {};

}  // namespace

TEST_P(Abuse, ClientsThatMisbehaveGetNothingHeldForThem)
{
  auto service = start_service(2);
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  const std::string huge(1 << 20, 'x');
  // The bus's largest message by default is 32 MiB, header included.
  const std::string largest((32 << 20) - 4096, 'x');
  const std::string values = kind().values(2);
  const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs: GetState takes one "
                              "string, a declaration name of at most 255 bytes";
  DeafClient deaf;
  struct Case {
    const char *name;
    std::function<void()> abuse;
    GVariant *(*then)();  // a call from the test's own connection
    std::string answer;
  } cases[] = {
      {"an unread reply to a huge name",
       [&] {
         const char *name = huge.c_str();
         deaf.get_state(false, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
       },
       [] { return g_variant_new("(s)", std::string(256, 'y').c_str()); }, invalid},
      {"an unread reply to a call of the bus's largest size",
       [&] {
         const char *name = largest.c_str();
         deaf.get_state(false, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
       },
       [] { return g_variant_new("()"); }, invalid},
      {"a further argument",
       [&] {
         const char *name = kind().declaration;
         deaf.get_state(false, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &name,
                        DBUS_TYPE_INVALID);
       },
       [] { return g_variant_new("(ss)", LIVE_STREAM, LIVE_STREAM); }, invalid},
      {"no argument", [] {}, [] { return g_variant_new("()"); }, invalid},
      {"an unknown name of 255 bytes", [] {},
       [] { return g_variant_new("(s)", std::string(255, 'z').c_str()); },
       "com.trelvo.Events.Error.UnknownDeclaration: No declaration '" + std::string(255, 'z') +
           "'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.abuse();
    EXPECT_EQ(ask(c.then()), c.answer);
    emit(*service, 3);
    ASSERT_NE(recorder.wait_for("Event"), nullptr) << "events go on";
    emit(*service, 2);
    ASSERT_NE(recorder.wait_for("Event", 2), nullptr);
    recorder.clear();
  }
  EXPECT_EQ(get_state(), values);
}

// While the service hangs, calls that want no reply are not held and read
// nothing; past 64 held calls, a call is answered at once with the last
// value.
TEST_P(HeldCalls, AreBounded)
{
  auto service = start_service(2);
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));
  DeafClient deaf;
  const char *name = kind().declaration;
  for (int i = 0; i < 1000; i++)
    deaf.get_state(true, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  settle(recorder);
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"Get", "SetGet"}))
      << "no read for calls that want no reply";

  std::vector<StateAnswer> held(64);
  for (auto &answer : held)
    ask_state(own_unique_name(), kind().declaration, &answer);
  settle(recorder);
  EXPECT_EQ(get_state(), kind().values(2)) << "the 65th is answered at once";
  for (const auto &answer : held)
    EXPECT_FALSE(answer.done);
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  ASSERT_TRUE(harness::wait_until([&] { return held.back().done; }));
  for (const auto &answer : held)
    EXPECT_EQ(answer.values, kind().values(2));
}

// A service whose change signal comes with ever other signatures: each is
// dropped before dbus-glib marshals it, so no type is registered for any of
// them, and it is reported once; the signal of the right type still counts.
TEST_P(Abuse, ServiceSignalsOfOtherSignaturesAreDroppedUnseen)
{
  auto service = start_service(2);
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  guint types_before = g_type_get_type_registration_serial();
  std::vector<GVariant *> arguments = {
      // (ia{ds}) once made dbus-glib log a CRITICAL.
      g_variant_new_parsed("(1, {1.5: 'x'})"), g_variant_new_parsed("({1.5: 'x'},)"),
      g_variant_new_parsed("('a', [1, 2])"), g_variant_new_parsed("(@ay [], true)")};
  for (int n = 1; n <= 30; n++) {
    std::vector<GVariant *> numbers(n, nullptr);
    for (auto &number : numbers)
      number = g_variant_new_int16(7);
    arguments.push_back(g_variant_new_tuple(numbers.data(), n));
  }
  for (GVariant *tuple : arguments) {
    g_autoptr(GVariant) owned = g_variant_ref_sink(tuple);
    GVariantBuilder each;
    g_variant_builder_init(&each, G_VARIANT_TYPE("av"));
    std::string type = g_variant_get_type_string(owned);
    for (gsize i = 0; i < g_variant_n_children(owned); i++)
      g_variant_builder_add(&each, "v", g_variant_get_child_value(owned, i));
    service->emit(kind().interface, kind().signal, type.substr(1, type.size() - 2),
                  g_variant_builder_end(&each));
  }
  emit(*service, 3);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  settle(recorder);
  EXPECT_EQ(recorder.with_member("Event").size(), 1u);
  EXPECT_EQ(g_type_get_type_registration_serial(), types_before) << "no type registered";
  EXPECT_THAT(logs.texts(G_LOG_LEVEL_CRITICAL), IsEmpty());
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr(std::string("Dropped a ") + kind().interface +
                                                "." + kind().signal + " signal from")));
}

INSTANTIATE_TEST_SUITE_P(BothTranslations, Abuse, ::testing::Values(LIVE_STREAM_KIND, PTZ_KIND),
                         kind_name);
// GetState calls share the read in flight; once a read failed, calls get
// the last value for a second without a read of their own. The failure is
// reported at once, and the log grows by a line a second at most.
TEST_P(HeldCalls, FailedReadIsNotRepeatedForEveryCall)
{
  auto service = start_service(2);
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "error"));
  EXPECT_EQ(get_state(), kind().values(2));
  EXPECT_EQ(warnings().size(), 1u) << "the failure is reported at once";

  gint64 start = g_get_monotonic_time();
  std::vector<std::string> answers;
  while (g_get_monotonic_time() - start < 3 * G_USEC_PER_SEC) {
    std::vector<StateAnswer> asked(16);
    for (auto &answer : asked)
      ask_state(own_unique_name(), kind().declaration, &answer);
    ASSERT_TRUE(harness::wait_until([&] { return asked.back().done; }));
    for (const auto &answer : asked)
      answers.push_back(answer.values);
  }
  settle(recorder);
  auto seconds = (size_t) ((g_get_monotonic_time() - start) / G_USEC_PER_SEC);
  EXPECT_THAT(answers, Each(kind().values(2)));
  auto calls = service->calls();
  EXPECT_LE((size_t) std::count(calls.begin(), calls.end(), "Get"), seconds + 3);
  EXPECT_LE(warnings().size(), seconds + 3);
  EXPECT_GE(answers.size(), 10 * (seconds + 3)) << "many more calls than reads";
}

INSTANTIATE_TEST_SUITE_P(LiveStreamOnly, HeldCalls, ::testing::Values(LIVE_STREAM_KIND), kind_name);

// A service that floods its signal: every change of value comes out, in
// order; at worst repeats of a value are merged.
TEST(Flood, EveryChangeComesOutInOrder)
{
  harness::SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  // A connection of the test plays the streaming service, so that it can
  // send as fast as the bus takes it. It answers from this thread: the
  // translation reads its state when it comes onto the bus.
  TranslationPtr translation(TRANSLATION(live_stream_translation_new()));
  harness::LogCapture logs;
  g_autoptr(GDBusConnection) streamer = test_bus().new_connection();
  static const GDBusInterfaceVTable properties = {
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
         GVariant *, GDBusMethodInvocation *invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(v)", g_variant_new_int32(0)));
      },
      nullptr, nullptr, {}};
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.DBus.Properties'><method name='Get'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='v' direction='out'/></method></interface></node>",
      nullptr);
  guint object = g_dbus_connection_register_object(streamer, "/com/trelvo/Streamer",
                                                   node->interfaces[0], &properties, nullptr,
                                                   nullptr, nullptr);
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      streamer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "com.trelvo.Streamer", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, harness::WAIT_MS, nullptr, nullptr);
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  // The service watches the events too.
  harness::SignalRecorder at_service(streamer, {EVENT_INTERFACE});

  // Runs of one value, of every length from 1 to 60.
  std::vector<std::string> sent;
  bool value = true;
  for (int run = 1; run <= 60; run++, value = !value)
    for (int i = 0; i < run; i++) {
      g_dbus_connection_emit_signal(streamer, nullptr, "/com/trelvo/Streamer",
                                    "com.trelvo.Streamer", "ClientConnected",
                                    g_variant_new("(bt)", value, (guint64) i), nullptr);
      if (i == 0)
        sent.push_back(value ? "accessed=true" : "accessed=false");
    }
  auto changes = [](const harness::SignalRecorder &events) {
    std::vector<std::string> seen;
    for (const auto *event : events.with_member("Event")) {
      std::string values = values_at(*event, 2);
      if (seen.empty() || seen.back() != values)
        seen.push_back(values);
    }
    return seen;
  };
  // Its own call comes after its signals, and its answer after the events
  // of those.
  g_autoptr(GVariant) state = harness::call(
      streamer, own_unique_name(), EVENT_OBJECT_PATH, EVENT_INTERFACE, "GetState",
      g_variant_new("(s)", LIVE_STREAM), nullptr);
  EXPECT_EQ(changes(at_service), sent);
  settle(recorder);
  EXPECT_EQ(changes(recorder), sent);
  EXPECT_LE(recorder.with_member("Event").size(), 60u * 61 / 2);
  EXPECT_EQ(own_state(LIVE_STREAM), "accessed=false");
  translation.reset();
  g_dbus_connection_unregister_object(streamer, object);
}

namespace {

// The bus process stopped while this lives: it takes nothing from anyone.
class StoppedBus {
 public:
  StoppedBus() : pid_(test_bus().process_of("org.freedesktop.DBus"))
  {
    if (pid_ > 0)
      kill(pid_, SIGSTOP);
  }
  ~StoppedBus()
  {
    if (pid_ > 0)
      kill(pid_, SIGCONT);
  }
  StoppedBus(const StoppedBus &) = delete;
  StoppedBus &operator=(const StoppedBus &) = delete;
  bool stopped() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// The key "n" of an Event signal.
int
value_of(const harness::Signal &event)
{
  g_autoptr(GVariant) keys = g_variant_get_child_value(event.parameters, 2);
  int value = 0;
  g_variant_lookup(keys, "n", "i", &value);
  return value;
}

}  // namespace

// A bus that takes nothing from the daemon while its events go on: what is
// queued stays bounded; once the bus takes messages again, every change up
// to the stall comes out, then the latest values of each declaration, all
// in the order in which they happened, and a withdrawal after them.
TEST(Flood, BusThatTakesNothingGetsTheLatestOfEachDeclaration)
{
  harness::SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  int first = 0, second = 0;
  g_autoptr(EventProducer) producer = event_producer_new("Stall");
  const int ids[] = {
      event_producer_register(producer, "com.trelvo.Test.First", "n", &first, EVENT_VALUE_INT,
                              nullptr),
      event_producer_register(producer, "com.trelvo.Test.Second", "n", &second, EVENT_VALUE_INT,
                              nullptr)};
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);
  DBusConnection *shared = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
  auto send = [&](int which, int *location, int value) {
    *location = value;
    g_autoptr(Event) event = event_producer_prepare_event(producer, ids[which]);
    event_producer_send_event(producer, event, nullptr);
  };

  // Each event in the order sent: (declaration, value).
  std::map<std::pair<int, int>, int> order;
  constexpr int LAST = 60000;
  long most_queued = 0;
  {
    StoppedBus stopped;
    ASSERT_TRUE(stopped.stopped());
    for (int value = 1; value <= LAST; value++) {
      send(0, &first, value);
      order[{ids[0], value}] = (int) order.size();
      if (value % 3 == 0) {
        send(1, &second, value);
        order[{ids[1], value}] = (int) order.size();
      }
      most_queued = std::max(most_queued, dbus_connection_get_outgoing_size(shared));
    }
    // Withdrawn with its latest event still held back: that event goes first.
    event_producer_undeclare(producer, ids[0]);
  }
  dbus_connection_unref(shared);
  EXPECT_LE(most_queued, 4 * 1024 * 1024 + 1024);

  // The values that arrived, by declaration id; looked at as they come.
  std::map<int, std::vector<int>> values;
  size_t seen = 0;
  auto arrived = [&] {
    const auto &signals = recorder.signals();
    for (; seen < signals.size(); seen++)
      if (signals[seen].member == "Event")
        values[int_at(signals[seen], 0)].push_back(value_of(signals[seen]));
    return !values[ids[0]].empty() && values[ids[0]].back() == LAST &&
           !values[ids[1]].empty() && values[ids[1]].back() == LAST;
  };
  // The queue drains at the pace of the machine (emulated ones are slow):
  // wait for as long as events keep coming.
  ASSERT_TRUE(harness::wait_while_progressing(arrived, [&] { return recorder.signals().size(); }))
      << "the latest values arrive";
  EXPECT_LT(values[ids[0]].size(), (size_t) LAST) << "the bus did stall the daemon";
  // Every change went out until the queue was full: over 10,000 events.
  ASSERT_GE(values[ids[0]].size(), 10000u);
  for (int i = 0; i < 10000; i++)
    ASSERT_EQ(values[ids[0]][i], i + 1);
  int previous = -1;
  for (const auto *event : recorder.with_member("Event")) {
    int position = order.at({int_at(*event, 0), value_of(*event)});
    ASSERT_GT(position, previous) << "in the order sent, each at most once";
    previous = position;
  }
  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  EXPECT_EQ(recorder.members().back(), "Undeclared");
  EXPECT_EQ(int_at(recorder.signals().back(), 0), ids[0]);
}
