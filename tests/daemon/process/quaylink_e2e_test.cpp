// The whole daemon on a private bus with both services mocked.
#include "bus_environment.h"

#include <csignal>
#include <dbus/dbus.h>
#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

using harness::EtcOverlay;
using harness::MockService;
using harness::Process;
using harness::SignalRecorder;

namespace {

// Declaration names as they appear on the bus: the second argument of a signal and the sole
// argument of GetState.
const char LIVE_STREAM[] = "com.trelvo.LiveStream.Accessed";
const char PTZ[] = "com.trelvo.PTZ.DriverState";

GVariant *
arguments(GVariant *first, GVariant *second)
{
  // Each value is boxed in a variant so that one array can carry mixed types, such as the boolean
  // and uint64 of ClientConnected. The boxes and the array are floating references, so the call
  // that takes the result takes it over and nothing is unreferenced here.
  GVariant *items[] = {g_variant_new_variant(first), g_variant_new_variant(second)};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
}

// One line a signal: "Declared com.trelvo.PTZ.DriverState channel=1 state=2".
std::vector<std::string>
operator+(std::vector<std::string> first, const std::vector<std::string> &second)
{
  // The left operand's words come first, which lets a command prefix such as with_dev_log() be put
  // before a program's argv.
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string>
story(const SignalRecorder &recorder)
{
  std::vector<std::string> lines;
  for (const auto &signal : recorder.signals()) {
    std::string line = signal.member + " " + string_at(signal, 1);
    // The values sit at a different index for each kind of signal: Declared carries id, name,
    // producer name, values (index 3), Event carries id, name, values (index 2), and Undeclared
    // has none, so its line ends after the name.
    if (signal.member == "Declared")
      line += " " + values_at(signal, 3);
    else if (signal.member == "Event")
      line += " " + values_at(signal, 2);
    lines.push_back(line);
  }
  return lines;
}

// The recorder is built with the fixture, before a test body can start the daemon, so the first
// declaration cannot be missed. The daemon is the last member and so is destroyed first, while the
// overlay it runs in still exists.
class Quaylink : public ::testing::Test {
 protected:
  void start_daemon(const std::vector<std::string> &extra_environment = {})
  {
    // The identity goes into the overlay before the command that runs in it is started.
    harness::add_quaylink_identity(etc);
    auto argv = harness::target_program(harness::quaylink_binary());
    argv.push_back("-n");
    daemon = std::make_unique<Process>(harness::in_overlay(etc, argv), extra_environment);
  }

  // Asks the connection named by "at" and turns a failed call of whatever kind into "error". A
  // caller can therefore poll until the text changes, but cannot tell an unknown declaration from
  // a time-out.
  std::string get_state(const std::string &declaration, const std::string &at)
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        harness::call(test_bus().connection(), at, EVENT_OBJECT_PATH, EVENT_INTERFACE, "GetState",
                      g_variant_new("(s)", declaration.c_str()), &error);
    if (reply == nullptr)
      return "error";
    // The reply is dressed up as a recorded signal with blank header fields so that values_at()
    // formats it just as it does an event's values; here they are the first element.
    return values_at({"", "", "", "", reply}, 0);
  }

  EtcOverlay etc;
  SignalRecorder recorder{test_bus().connection(), {EVENT_INTERFACE}};
  std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(Quaylink, BridgesBothServicesAcrossRestarts)
{
  // Both services are up before the daemon starts, so their first state comes from a read and not
  // from a signal.
  auto coordinator = std::make_unique<MockService>(test_bus(), "ptz_coordinator", R"({"state": 2})");
  auto streamer = std::make_unique<MockService>(test_bus(), "streamer", R"({"clients": 0})");
  start_daemon();
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr) << daemon->out();
  const std::string sender = recorder.signals()[0].sender;
  // Ties the unique name on the signals to the process started here; later calls go to that name.
  EXPECT_EQ(test_bus().process_of(sender), daemon->pid());
  // Once quaylink answers a call, both translations are made and hooked up.
  ASSERT_EQ(get_state(PTZ, sender), "channel=1 state=2");

  streamer->emit("com.trelvo.Streamer", "ClientConnected", "bt",
                 arguments(g_variant_new_boolean(TRUE), g_variant_new_uint64(1)));
  // Channel 2 goes out before channel 1 and must give no event. If it were passed on, it would
  // show up in the story below as an extra line with state=9.
  coordinator->emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                    arguments(g_variant_new_int32(2), g_variant_new_int32(9)));
  coordinator->emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                    arguments(g_variant_new_int32(1), g_variant_new_int32(4)));
  // Two events are due: one from the streamer, one from the coordinator's channel 1.
  ASSERT_NE(recorder.wait_for("Event", 2), nullptr);

  // Destroying the mock takes the service away. Waiting for Undeclared before the next one starts
  // keeps leaving and returning two separate steps in the story.
  streamer.reset();
  ASSERT_NE(recorder.wait_for("Undeclared", 1), nullptr);
  // Five clients must read as accessed=true, just as one does; zero gave accessed=false above.
  streamer = std::make_unique<MockService>(test_bus(), "streamer", R"({"clients": 5})");
  ASSERT_NE(recorder.wait_for("Declared", 3), nullptr);
  coordinator.reset();
  ASSERT_NE(recorder.wait_for("Undeclared", 2), nullptr);

  // The whole list is compared, so a surplus, repeated or reordered signal fails as surely as a
  // lost one.
  EXPECT_EQ(story(recorder), (std::vector<std::string>{
                                 "Declared com.trelvo.PTZ.DriverState channel=1 state=2",
                                 "Declared com.trelvo.LiveStream.Accessed accessed=false",
                                 "Event com.trelvo.LiveStream.Accessed accessed=true",
                                 "Event com.trelvo.PTZ.DriverState channel=1 state=4",
                                 "Undeclared com.trelvo.LiveStream.Accessed",
                                 "Declared com.trelvo.LiveStream.Accessed accessed=true",
                                 "Undeclared com.trelvo.PTZ.DriverState",
                             }));
  // This mock is the second streamer, so its log holds just what the daemon asked after the
  // restart: one read, then the request to emit.
  EXPECT_EQ(streamer->calls(), (std::vector<std::string>{"Get", "SetEmitClientConnected"}));
  EXPECT_EQ(get_state(LIVE_STREAM, sender), "accessed=true");
  EXPECT_EQ(get_state(PTZ, sender), "error");
  EXPECT_TRUE(daemon->running());
}

TEST_F(Quaylink, DeclarationsFollowServicesThatComeAndGoQuickly)
{
  start_daemon();
  // No service is up yet, so there is no declaration to wait for; this line in the daemon's output
  // marks the start instead.
  ASSERT_TRUE(daemon->wait_for_output("[live_stream_translation_set_initial_state]"));
  // Both mocks go at the closing brace, the streamer first, and nothing waits for the daemon. It
  // may find a service gone again before it has finished reading it.
  for (int cycle = 0; cycle < 5; cycle++) {
    MockService coordinator(test_bus(), "ptz_coordinator");
    MockService streamer(test_bus(), "streamer");
  }
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 6})");
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  // The last arrival is read and declared: the streamer is asked to emit last.
  ASSERT_TRUE(harness::wait_until([&] {
    auto calls = streamer.calls();
    return !calls.empty() && calls.back() == "SetEmitClientConnected";
  }));
  std::string daemon_name;
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  // The same daemon process runs through all cycles, so the sender of the first signal, from
  // whichever cycle, is still its name.
  daemon_name = recorder.signals()[0].sender;
  // The wait above covers the streamer alone, so the PTZ declaration is polled for separately.
  ASSERT_TRUE(harness::wait_until([&] { return get_state(PTZ, daemon_name) != "error"; }));
  EXPECT_EQ(get_state(PTZ, daemon_name), "channel=1 state=6");
  EXPECT_EQ(get_state(LIVE_STREAM, daemon_name), "accessed=true");

  // Withdrawn and declared alternate for each declaration, ending declared.
  for (const char *declaration : {LIVE_STREAM, PTZ}) {
    SCOPED_TRACE(declaration);
    // Empty at first, so the first signal passes whatever it is. After that Declared, Undeclared,
    // Declared passes, while two of a kind in a row fail. The number of pairs is left open, since
    // a quick cycle may pass without a declaration.
    std::string last;
    for (const auto &signal : recorder.signals())
      if (signal.member != "Event" && string_at(signal, 1) == declaration) {
        EXPECT_NE(signal.member, last);
        last = signal.member;
      }
    EXPECT_EQ(last, "Declared");
  }
  EXPECT_TRUE(daemon->running());
}

TEST_F(Quaylink, BusThatRefusesTheConnectionIsFatal)
{
  // The directory exists but holds no socket, so connecting to a path in it fails at once.
  harness::ScratchDir nowhere;
  start_daemon({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (nowhere / "no-bus")});
  // GLib aborts the process after logging at this level, so there is no exit status to compare
  // with.
  EXPECT_EQ(daemon->wait_exit(), -1) << "ended by GLib's error level";
  // The source line number and the scratch path are matched by patterns, as both can change
  // without changing the behaviour.
  EXPECT_THAT(daemon->out(),
              ::testing::ContainsRegex("ERROR: translation:[0-9]+ \\[_translation_setup_dbus\\]  "
                                       "Failed to open connection to bus: .*no-bus"));
}

TEST_F(Quaylink, EndsWhenItsBusGoesAway)
{
  // A bus of its own, because the fixture's recorder still needs the shared one when this one is
  // taken down.
  auto own_bus = std::make_unique<harness::PrivateBus>();
  start_daemon({"DBUS_SYSTEM_BUS_ADDRESS=" + own_bus->address()});
  // The daemon has to be connected first; otherwise this would test the refused connection of the
  // test above.
  ASSERT_TRUE(daemon->wait_for_output("[live_stream_translation_set_initial_state]"));
  own_bus.reset();
  // libdbus ends the process on the loss of the system bus; not a crash.
  EXPECT_EQ(daemon->wait_exit(), 1);
}

// systemd's notification protocol, against a socket of the test's own.
TEST_F(Quaylink, TellsTheServiceManagerItIsReadyAndAlive)
{
  // The socket must exist before the daemon starts, since its path is handed over in the
  // environment.
  harness::DatagramSocket notify;
  MockService coordinator(test_bus(), "ptz_coordinator");
  start_daemon({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=200000"});
  // The wait below reads through this reference, so it depends on seeing the socket's own growing
  // list and not a snapshot.
  const auto &received = notify.messages();
  ASSERT_TRUE(harness::wait_until([&] { return received.size() >= 3; })) << daemon->out();
  EXPECT_EQ(received[0], "READY=1");
  EXPECT_EQ(received[1], "WATCHDOG=1");
  // A second heartbeat shows that they repeat; the interval of 200000 microseconds keeps the wait
  // short.
  EXPECT_EQ(received[2], "WATCHDOG=1");
  // Ready once both translations have started: PTZ is declared by then.
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
}

namespace {

struct Ending {
  // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, or -1 when the program
  // could not be started.
  int status;
  std::string err;
};

// Runs ARGV with standard output a pipe whose reader has gone, until it ends.
Ending
run_with_stdout_gone(const std::vector<std::string> &argv)
{
  // The pointers borrow the strings in argv, which outlive the spawn, and the list must end with a
  // null pointer.
  std::vector<gchar *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  int out = -1, err = -1;
  g_autoptr(GError) error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and the watch below could
  // not get its status. The path is not searched, so the first word of argv must be a file's path.
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                                nullptr, &out, &err, &error)) {
    ADD_FAILURE() << error->message;
    return {-1, ""};
  }
  // This is the pipe's read end. Once it is closed, the child's next write to standard output
  // fails with EPIPE; what it wrote earlier stays in the pipe unread.
  close(out);
  int status = -1;
  // The callback runs from the default main context while wait_until() waits, and replaces the -1
  // that stands for "still running".
  g_child_watch_add(pid, [](GPid, gint status, gpointer data) { *static_cast<int *>(data) = status; },
                    &status);
  EXPECT_TRUE(harness::wait_until([&] { return status != -1; }));
  // Read after the child has ended, so its standard error must fit in the pipe's buffer. A failed
  // read leaves the text null and gives an empty string.
  g_autoptr(GIOChannel) channel = g_io_channel_unix_new(err);
  g_io_channel_set_close_on_unref(channel, TRUE);
  g_autofree gchar *text = nullptr;
  g_io_channel_read_to_end(channel, &text, nullptr, nullptr);
  return {status, text != nullptr ? text : ""};
}

}  // namespace

// A hang-up changes nothing; a log that can no longer be written ends the
// daemon, with a line in the system log, or on standard error when there is
// no system log.
TEST_F(Quaylink, IgnoresHangUpAndEndsWhenItsLogIsGone)
{
  harness::DatagramSocket syslog;
  harness::add_quaylink_identity(etc);
  auto argv = harness::target_program(harness::quaylink_binary());
  argv.push_back("-n");
  // Built here and not by start_daemon(), because the command needs the log prefix inside the
  // overlay and is run twice.
  argv = harness::in_overlay(etc, harness::with_dev_log(syslog) + argv);
  {
    // Hides the fixture's daemon, which stays unset. The block ends this one before the same
    // command runs again.
    Process daemon(argv);
    ASSERT_TRUE(daemon.wait_for_output("[live_stream_translation_set_initial_state]"));
    // The default action of SIGHUP ends a process, so a declaration made after it shows the daemon
    // still at work.
    kill(daemon.pid(), SIGHUP);
    MockService coordinator(test_bus(), "ptz_coordinator");
    ASSERT_NE(recorder.wait_for("Declared"), nullptr);
    EXPECT_TRUE(daemon.running());
  }
  const std::string last_words = "Cannot write the log on standard output (Broken pipe); ending";
  auto ending = run_with_stdout_gone(argv);
  // A death by SIGPIPE would make WIFEXITED false, so this also checks that the daemon outlives
  // the signal and ends by itself.
  EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 1) << ending.status;
  EXPECT_THAT(syslog.wait_for(last_words), ::testing::HasSubstr(last_words));
  // With the system log taking the line, nothing is repeated on standard error.
  EXPECT_EQ(ending.err, "");

  // An empty directory stands where the log socket would be, so the line has nowhere to go but
  // standard error.
  harness::ScratchDir no_syslog;
  auto without_syslog = harness::target_program(harness::quaylink_binary());
  without_syslog.push_back("-n");
  ending = run_with_stdout_gone(
      harness::in_overlay(etc, harness::with_dev_log(no_syslog.path()) + without_syslog));
  EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 1) << ending.status;
  EXPECT_EQ(ending.err, "quaylink: " + last_words + "\n");
}

namespace {

// No-reply GetState calls with a large argument, from a connection of their
// own: what a local user can send faster than any daemon reads.
void
send_large_calls(const std::string &destination, int calls, size_t size)
{
  // A private connection is not shared with other libdbus users in the process; it must be closed
  // before its last reference is dropped, as is done at the end.
  DBusConnection *client = dbus_connection_open_private(test_bus().address().c_str(), nullptr);
  ASSERT_NE(client, nullptr);
  dbus_bus_register(client, nullptr);
  const std::string large(size, 'x');
  // libdbus takes the address of the string pointer, hence the extra variable.
  const char *argument = large.c_str();
  for (int i = 0; i < calls; i++) {
    DBusMessage *call = dbus_message_new_method_call(destination.c_str(), EVENT_OBJECT_PATH,
                                                     EVENT_INTERFACE, "GetState");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(call, TRUE);
    dbus_connection_send(client, call, nullptr);
    dbus_message_unref(call);
    // Flushing after each call writes it out before the next is made, and leaves nothing queued
    // that the close would throw away.
    dbus_connection_flush(client);
  }
  dbus_connection_close(client);
  dbus_connection_unref(client);
}

}  // namespace

// The bus refuses messages to a process whose queue is full, a service's
// signal among them, and tells no one. Once the flood is over the daemon
// reads the services again, and the last state reaches the consumers.
TEST_F(Quaylink, LastStateComesOutAfterTheBusDroppedTheChange)
{
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 1})");
  start_daemon();
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  const std::string daemon_name = declared->sender;
  pid_t pid = test_bus().process_of(daemon_name);
  // Needed before the kill() calls: a pid of 0 or -1 would signal the test's own process group or
  // every process it may signal.
  ASSERT_GT(pid, 0);

  // A stopped process keeps its connection but reads nothing, so the bus has to queue what is sent
  // to it: 4 clients times 5 calls times 8,000,000 bytes is 160,000,000, against a limit of
  // 133,169,152.
  kill(pid, SIGSTOP);
  // 160 MB, past the bus's 127 MiB for one connection's queue.
  for (int client = 0; client < 4; client++)
    send_large_calls(daemon_name, 5, 8 * 1000 * 1000);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) refused =
      harness::call(test_bus().connection(), daemon_name, EVENT_OBJECT_PATH, EVENT_INTERFACE,
                    "GetState", g_variant_new("(s)", PTZ), &error);
  // Proves the queue is full before the change is emitted; otherwise the signal might arrive and
  // the test would pass without a loss.
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
      << "the bus takes nothing more for the daemon";
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "DriverState", g_variant_new_int32(5));
  // The property is changed first, so that a later read finds 5 even though the signal announcing
  // it is refused.
  g_autoptr(GVariant) updated = coordinator.mock_call(
      "UpdateProperties", g_variant_new("(sa{sv})", "com.trelvo.PTZ.Coordinator", &changed));
  coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                   arguments(g_variant_new_int32(1), g_variant_new_int32(5)));
  kill(pid, SIGCONT);

  // The daemon reads the flood at the machine's pace first.
  auto last_state = [&] {
    const auto events = recorder.with_member("Event");
    // Looks at the newest event and not at a count, since what matters is the state the consumers
    // end up with.
    return !events.empty() && values_at(*events.back(), 2) == "channel=1 state=5";
  };
  ASSERT_TRUE(harness::wait_until(last_state, 180000)) << daemon->out();
  EXPECT_EQ(get_state(PTZ, daemon_name), "channel=1 state=5");
  EXPECT_TRUE(daemon->running());
}
