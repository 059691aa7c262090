// The consumer program against the running daemon, a forged producer and a bus
// that goes away.
#include "bus_environment.h"

#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

using harness::EtcOverlay;
using harness::MockService;
using harness::Process;

namespace {

// Output lines without their leading time of day, which is checked once:
// "SENDER KIND ...".
std::vector<std::string>
untimed_lines(const std::string &out)
{
  // Turns "12:34:56.789 :1.5 Event x" into ":1.5 Event x". A line without a valid time is kept and
  // marked "untimed: ", so that a comparison fails and shows it. Text after the last newline is
  // left out, as the line may still be being written.
  std::vector<std::string> lines;
  const std::regex timed("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)$");
  size_t start = 0, end;
  while ((end = out.find('\n', start)) != std::string::npos) {
    std::string line = out.substr(start, end - start);
    std::smatch match;
    lines.push_back(std::regex_match(line, match, timed) ? match[1].str() : "untimed: " + line);
    start = end + 1;
  }
  return lines;
}

// quaylink-events with ARGS, through the emulator when there is one.
std::vector<std::string>
events_command(const std::vector<std::string> &args = {})
{
  // The arguments follow the whole program command, which may be more than one word when an
  // emulator is used.
  auto argv = harness::target_program(harness::quaylink_events_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Starts the daemon for each test with no service up; the tests bring up the mocks they need. The
// daemon is declared after the overlay and so is ended before the overlay is removed.
class QuaylinkEvents : public ::testing::Test {
 protected:
  void SetUp() override
  {
    harness::add_quaylink_identity(etc);
    auto argv = harness::target_program(harness::quaylink_binary());
    argv.push_back("-n");
    daemon = std::make_unique<Process>(harness::in_overlay(etc, argv));
  }

  EtcOverlay etc;
  std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(QuaylinkEvents, PrintsEachSignalAsOneLineAndWhatTheDaemonHeldWhenItEnds)
{
  Process watcher(events_command());
  // The notice on standard error means the tool is listening. A service started earlier could be
  // declared before the tool would see it.
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  {
    // The inner block bounds the service's life: leaving it takes the coordinator off the bus,
    // which brings the Undeclared line waited for afterwards.
    MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 3})");
    ASSERT_TRUE(watcher.wait_for_output("Declared com.trelvo.PTZ.DriverState"));
    // Its answer shows the daemon done with declaring, the signal hooked up.
    auto state = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState"}));
    ASSERT_EQ(state.exit_status, 0) << state.err;
    // Channel 1 and state 8, each boxed in a variant as the mock's argument list needs.
    GVariant *items[] = {g_variant_new_variant(g_variant_new_int32(1)),
                         g_variant_new_variant(g_variant_new_int32(8))};
    coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                     g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2));
    // The event must be printed before the block ends, or the service could leave first and change
    // the order of the lines.
    ASSERT_TRUE(watcher.wait_for_output("Event com.trelvo.PTZ.DriverState"));
  }
  ASSERT_TRUE(watcher.wait_for_output("Undeclared com.trelvo.PTZ.DriverState"));
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  ASSERT_TRUE(watcher.wait_for_output("Declared com.trelvo.LiveStream.Accessed"));
  // Only the declaration that the daemon still held goes with it.
  daemon->stop();
  ASSERT_TRUE(watcher.wait_for_output("Gone "));

  // Every line names the daemon as its sender.
  auto lines = untimed_lines(watcher.out());
  // Declared, Event and Undeclared for PTZ, then Declared and Gone for the live stream. A Gone
  // line for PTZ, which was already withdrawn, would make six.
  ASSERT_EQ(lines.size(), 5u) << watcher.out();
  const std::string sender = lines[0].substr(0, lines[0].find(' '));
  EXPECT_THAT(sender, ::testing::MatchesRegex(":[0-9]+\\.[0-9]+"));
  for (auto &line : lines) {
    // The space belongs to the comparison: without it a sender ":1.5" would also match a line from
    // ":1.55". The prefix is then cut off so that the patterns below start at the kind of signal.
    ASSERT_EQ(line.substr(0, sender.size() + 1), sender + " ") << line;
    line.erase(0, sender.size() + 1);
  }
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("Declared com.trelvo.PTZ.DriverState id=[0-9]+ "
                                                "channel=1 state=3 producer=\"PTZ driver state\""));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("Event com.trelvo.PTZ.DriverState id=[0-9]+ "
                                                "channel=1 state=8"));
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex("Undeclared com.trelvo.PTZ.DriverState id=[0-9]+"));
  // The group captures the name together with the id, so that the Gone line can be held to the
  // very id that was declared and not just to some number.
  std::smatch declared;
  ASSERT_TRUE(std::regex_match(lines[3], declared,
                               std::regex("Declared (com.trelvo.LiveStream.Accessed id=[0-9]+) "
                                          "accessed=true producer=\"Live stream accessed "
                                          "events\"")))
      << lines[3];
  EXPECT_EQ(lines[4], "Gone " + declared[1].str());
}

// The daemon holds a GetState while it reads a service that does not answer,
// until the read's time-out; the tool waits for that answer.
TEST_F(QuaylinkEvents, GetStateWaitsOutTheDaemonsReadOfAHungService)
{
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  // The answer while the service still responds, kept as the text to compare with.
  auto declared = harness::run(events_command({"-s", "com.trelvo.LiveStream.Accessed"}));
  ASSERT_EQ(declared.exit_status, 0) << declared.err;
  // From here on the mock leaves the daemon's Get without an answer.
  streamer.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "held"));

  auto held = harness::run(events_command({"-s", "com.trelvo.LiveStream.Accessed"}));
  EXPECT_EQ(held.exit_status, 0) << held.err;
  // After the read has timed out, the answer is still the state known before, not an error.
  EXPECT_EQ(held.out, declared.out);
}

TEST_F(QuaylinkEvents, GetStateAtOneNameOrAtEveryConnection)
{
  // Listens before the streamer starts, and serves here to learn the daemon's unique name.
  harness::SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  MockService streamer(test_bus(), "streamer", R"({"clients": 0})");
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  const std::string daemon_name = declared->sender;

  // Without --dest the tool asks all connections, among them the test's own. Those that do not
  // know the declaration must add neither a line nor a failure.
  auto everyone = harness::run(events_command({"--get-state", "com.trelvo.LiveStream.Accessed"}));
  EXPECT_EQ(everyone.exit_status, 0) << everyone.err;
  EXPECT_EQ(everyone.out, "com.trelvo.LiveStream.Accessed at " + daemon_name + ": accessed=false\n");

  auto one = harness::run(
      events_command({"--get-state", "com.trelvo.LiveStream.Accessed", "--dest", daemon_name}));
  EXPECT_EQ(one.exit_status, 0);
  // Naming the daemon gives the same single line, so the output does not depend on how the answer
  // was found.
  EXPECT_EQ(one.out, everyone.out);

  // No coordinator runs in this test, so PTZ is not declared. Asked at one name, the tool passes
  // on that connection's error; asked of everyone, it sums up the refusals in one message. Both
  // end with status 1.
  auto unknown = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState", "-d", daemon_name}));
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("com.trelvo.Events.Error.UnknownDeclaration"));
  auto nobody = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState"}));
  EXPECT_EQ(nobody.exit_status, 1);
  EXPECT_EQ(nobody.err, "No connection on the bus answers GetState for com.trelvo.PTZ.DriverState\n");
}

// A plain TEST, since none of these runs needs the daemon.
TEST(QuaylinkEventsCommandLine, HelpAndVersionPrintAndSucceedOtherArgumentsFail)
{
  auto help = harness::run(events_command({"--help"}));
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("--get-state=DECLARATION"));
  EXPECT_THAT(help.out, ::testing::HasSubstr("--version"));

  auto version = harness::run(events_command({"--version"}));
  EXPECT_EQ(version.exit_status, 0);
  // The pattern must match the whole output, so the version line is also the only one.
  EXPECT_THAT(version.out, ::testing::MatchesRegex("quaylink-events [0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(version.err, "");

  struct Case {
    std::vector<std::string> args;
    const char *message;
  } failing[] = {
      {{"--colour"}, "Unknown option --colour\n"},
      {{"extra"}, "Unexpected argument\n"},
      {{"--dest", ":1.42"}, "--dest needs --get-state\n"},
      {{"-s", "com.trelvo.PTZ.DriverState", "--from", "root"},
       "--from and --verbose are for watching, not for --get-state\n"},
      {{"--from", "no-such-user\x1b"}, "No such user: no-such-user\\u001b\n"},
  };
  for (const auto &c : failing) {
    // Without a bus, so that a tool that took the arguments fails at once
    // instead of watching.
    std::vector<std::string> argv = {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};
    // The tool's command goes after env and its assignment, so the address holds for this run
    // alone.
    for (const auto &arg : events_command(c.args))
      argv.push_back(arg);
    auto result = harness::run(argv);
    // Status 2 is kept for wrong arguments, apart from the 1 that the other tests expect for
    // failures on the bus.
    EXPECT_EQ(result.exit_status, 2) << c.args[0];
    EXPECT_EQ(result.err, c.message) << c.args[0];
  }
}

namespace {

// Emits the events signal MEMBER from CONNECTION, as a producer does.
void
emit_events_signal(GDBusConnection *connection, const char *member, GVariant *parameters)
{
  // With no destination the signal is broadcast. Emitting only queues it, so a caller that depends
  // on its order or arrival flushes the connection. A failed ASSERT leaves this helper, not the
  // test that called it.
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_dbus_connection_emit_signal(connection, nullptr, EVENT_OBJECT_PATH,
                                            EVENT_INTERFACE, member, parameters, &error))
      << error->message;
}

GVariant *
one_value(const char *key, GVariant *value)
{
  // The result is a floating a{sv} dictionary, ready for an "@a{sv}" place in the signal's
  // arguments, which takes it over.
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&values, "{sv}", key, value);
  return g_variant_builder_end(&values);
}

}  // namespace

// What a producer names can neither end a line nor drive the terminal, and
// when the producer leaves, each declaration it held is reported.
TEST(QuaylinkEventsOfAForgedProducer, EscapeControlCharactersAndEndWithTheProducer)
{
  Process watcher(events_command());
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  // Each name as it is sent, and as it must be printed. The cases cover line breaks, terminal
  // escapes, the delete character, U+009B in its two-byte UTF-8 form, the quoting characters
  // themselves, and invisible or reordering characters.
  struct Case {
    const char *name;
    const char *printed;
  } names[] = {
      {"line\nend", "line\\nend"},
      {"cr\r\ttab", "cr\\r\\ttab"},
      {"\x1b[2J", "\\u001b[2J"},
      {"\x01\x7f", "\\u0001\\u007f"},
      {"csi\xc2\x9b", "csi\\u009b"},
      {"back\\slash \"quote\"", "back\\\\slash \\\"quote\\\""},
      // Reordered and hidden text: bidirectional controls, zero-width characters.
      {"\u202egnp.exe\u200b\ufeff", "\\u202egnp.exe\\u200b\\ufeff"},
  };
  // A connection of its own, so that closing it makes the producer leave the bus while the shared
  // connection stays.
  GDBusConnection *producer = test_bus().new_connection();
  // Copied now, because the expected lines need it after the connection has been released.
  const std::string sender = g_dbus_connection_get_unique_name(producer);
  int id = 0;
  // The same text serves as declaration name, producer name and value key, so one signal checks
  // the escaping in three places. The ids run from 1 to 7.
  for (const auto &c : names)
    emit_events_signal(producer, "Declared",
                       g_variant_new("(iss@a{sv})", ++id, c.name, c.name,
                                     one_value(c.name, g_variant_new_int32(1))));
  // With id at 7 this withdraws the last name, leaving ids 1 to 6 held.
  emit_events_signal(producer, "Undeclared", g_variant_new("(is)", id, names[id - 1].name));
  // Checks a string value too, which is printed in single quotes with its own control characters
  // escaped.
  emit_events_signal(producer, "Event",
                     g_variant_new("(is@a{sv})", 1, names[0].name,
                                   one_value("text", g_variant_new_string("a\nb\x1b\u202e"))));
  // The flush gets the queued signals out before the close; the close then takes the name off the
  // bus and sets off the Gone lines.
  g_dbus_connection_flush_sync(producer, nullptr, nullptr);
  g_dbus_connection_close_sync(producer, nullptr, nullptr);
  g_object_unref(producer);
  // Index id - 2 is 5, the sixth name: the last one still held, and so the last Gone line if they
  // come in order of id.
  ASSERT_TRUE(watcher.wait_for_output("Gone " + std::string(names[id - 2].printed)));

  std::vector<std::string> expected;
  // Counted up again with the names, so that it is back at 7 for the lines after the loop.
  id = 0;
  for (const auto &c : names) {
    std::string printed = c.printed;
    expected.push_back(sender + " Declared " + printed + " id=" + std::to_string(++id) + " " +
                       printed + "=1 producer=\"" + printed + "\"");
  }
  expected.push_back(sender + " Undeclared " + std::string(names[id - 1].printed) + " id=" +
                     std::to_string(id));
  expected.push_back(sender + " Event " + std::string(names[0].printed) +
                     " id=1 text='a\\nb\\u001b\\u202e'");
  // Runs from 1 to 6; id 7 was undeclared and must not be reported as gone.
  for (int gone = 1; gone < id; gone++)
    expected.push_back(sender + " Gone " + std::string(names[gone - 1].printed) + " id=" +
                       std::to_string(gone));
  EXPECT_EQ(untimed_lines(watcher.out()), expected) << watcher.out();
}

TEST(QuaylinkEventsOnItsBus, SaysThatTheBusWentAwayAndFails)
{
  // A bus of its own, as it is taken down while the tool is watching.
  auto bus = std::make_unique<harness::PrivateBus>();
  Process watcher(events_command(), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()});
  // Waits until the tool is connected; a bus that ended earlier would be a failure to connect, not
  // a loss.
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  bus.reset();
  EXPECT_EQ(watcher.wait_exit(), 1);
  // The whole of standard error is compared, so no message of a library may slip in beside the
  // tool's own.
  EXPECT_EQ(watcher.err(),
            "Watching com.trelvo.Events on the system bus\nThe system bus went away\n");
}

// Any connection can emit on the interface: the sender and the user it runs
// as tell the daemon's events from a forger's, and --from keeps only one's.
TEST_F(QuaylinkEvents, ShowsWhoSentEachEventAndOnlyTheUsersAskedFor)
{
  auto watch = [&](const std::vector<std::string> &args) {
    // In the daemon's /etc, where the user "quaylink" has a name.
    auto watcher = std::make_unique<Process>(harness::in_overlay(etc, events_command(args)));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the watcher.
    EXPECT_TRUE(watcher->wait_for_error("Watching com.trelvo.Events on the system bus\n"));
    return watcher;
  };
  auto everyone = watch({"-v"});
  // One filter is given by name and the next by number, so both ways of naming a user are tried.
  // The forger is a connection of the test process, which must run as root for its lines to pass
  // the filter for 0.
  auto daemon_user = watch({"--from", "quaylink"});
  auto root = watch({"--from", "0"});
  harness::SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  GDBusConnection *forger = test_bus().new_connection();
  const std::string forged = g_dbus_connection_get_unique_name(forger);
  // Flushing at once puts the forged signal on the bus at this point of the test, which keeps its
  // place among the daemon's signals.
  auto forge = [&](const char *member, GVariant *parameters) {
    emit_events_signal(forger, member, parameters);
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
  };

  // The daemon declares, the forger declares the same, the daemon sends an
  // event, the forger undeclares: each watcher sees them in this order.
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 3})");
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  const std::string daemon_name = declared->sender;
  // The same name and producer text as the daemon's own declaration, so only the sender and its
  // user can tell the two apart.
  forge("Declared", g_variant_new("(iss@a{sv})", 1, "com.trelvo.PTZ.DriverState",
                                  "PTZ driver state", one_value("state", g_variant_new_int32(9))));
  // Routed to every watcher once the bus has passed it on to this test.
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);
  GVariant *items[] = {g_variant_new_variant(g_variant_new_int32(1)),
                       g_variant_new_variant(g_variant_new_int32(8))};
  coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                   g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2));
  // The event must have passed the bus before the forger goes on; two senders have no order
  // between them unless the test makes one.
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  forge("Undeclared", g_variant_new("(is)", 1, "com.trelvo.PTZ.DriverState"));
  // Each watcher is waited for until the last line it should print. The one for the daemon's user
  // never shows the forger's Undeclared, so its last line is the Event.
  ASSERT_TRUE(everyone->wait_for_output(" Undeclared "));
  ASSERT_TRUE(root->wait_for_output(" Undeclared "));
  ASSERT_TRUE(daemon_user->wait_for_output(" Event "));

  // Cuts each line before the declaration name: ":1.7 user=root Declared
  // com.trelvo.PTZ.DriverState id=1" becomes ":1.7 user=root Declared". A line without such a name
  // is kept whole and so shows up in the comparison.
  auto kinds = [](const std::string &out) {
    std::vector<std::string> kept;
    for (const auto &line : untimed_lines(out))
      kept.push_back(line.substr(0, line.find(" com.trelvo.")));
    return kept;
  };
  // The user column is there for the watcher started with -v; the two filtered ones print the
  // sender alone.
  const std::string by_daemon = daemon_name + " user=quaylink ";
  const std::string by_forger = forged + " user=root ";
  EXPECT_EQ(kinds(everyone->out()),
            (std::vector<std::string>{by_daemon + "Declared", by_forger + "Declared",
                                      by_daemon + "Event", by_forger + "Undeclared"}))
      << everyone->out();
  EXPECT_EQ(kinds(daemon_user->out()),
            (std::vector<std::string>{daemon_name + " Declared", daemon_name + " Event"}))
      << daemon_user->out();
  EXPECT_EQ(kinds(root->out()),
            (std::vector<std::string>{forged + " Declared", forged + " Undeclared"}))
      << root->out();
  g_object_unref(forger);
}
