// The consumer program against the running daemon.
#include "bus_environment.h"

#include <event_producer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

using harness::EtcOverlay;
using harness::MockService;
using harness::Process;

namespace {

// Output lines without their leading time of day, which is checked once.
std::vector<std::string>
untimed_lines(const std::string &out)
{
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
  auto argv = harness::target_program(harness::quaylink_events_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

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

TEST_F(QuaylinkEvents, PrintsEachSignalAsOneLine)
{
  Process watcher(events_command());
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  {
    MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 3})");
    ASSERT_TRUE(watcher.wait_for_output("Declared com.trelvo.PTZ.DriverState"));
    // Its answer shows the daemon done with declaring, the signal hooked up.
    auto state = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState"}));
    ASSERT_EQ(state.exit_status, 0) << state.err;
    GVariant *items[] = {g_variant_new_variant(g_variant_new_int32(1)),
                         g_variant_new_variant(g_variant_new_int32(8))};
    coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                     g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2));
    ASSERT_TRUE(watcher.wait_for_output("Event com.trelvo.PTZ.DriverState"));
  }
  ASSERT_TRUE(watcher.wait_for_output("Undeclared com.trelvo.PTZ.DriverState"));
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  ASSERT_TRUE(watcher.wait_for_output("Declared com.trelvo.LiveStream.Accessed"));
  // The daemon leaves without withdrawing anything.
  daemon->stop(SIGKILL);
  ASSERT_TRUE(watcher.wait_for_output("Gone com.trelvo.LiveStream.Accessed"));

  auto lines = untimed_lines(watcher.out());
  ASSERT_EQ(lines.size(), 5u) << watcher.out();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("Declared com.trelvo.PTZ.DriverState id=[0-9]+ "
                                                "channel=1 state=3 producer=\"PTZ driver state\""));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("Event com.trelvo.PTZ.DriverState id=[0-9]+ "
                                                "channel=1 state=8"));
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex("Undeclared com.trelvo.PTZ.DriverState id=[0-9]+"));
  EXPECT_THAT(lines[3], ::testing::MatchesRegex("Declared com.trelvo.LiveStream.Accessed id=[0-9]+ "
                                                "accessed=true producer=\"Live stream accessed "
                                                "events\""));
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("Gone com.trelvo.LiveStream.Accessed id=[0-9]+ "
                                                "\\(:[0-9.]+ left the bus\\)"));
}

// Whatever a sender puts in names and values stays on its line.
TEST_F(QuaylinkEvents, ControlCharactersAreEscaped)
{
  Process watcher(events_command());
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  g_autoptr(GDBusConnection) forger = test_bus().new_connection();
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&values, "{sv}", "key\x1b[2J", g_variant_new_string("a\nb\x1b"));
  g_dbus_connection_emit_signal(forger, nullptr, EVENT_OBJECT_PATH, EVENT_INTERFACE, "Event",
                                g_variant_new("(isa{sv})", 7, "decl\r\n12:00:00.000 Event x",
                                              &values),
                                nullptr);
  g_dbus_connection_flush_sync(forger, nullptr, nullptr);
  ASSERT_TRUE(watcher.wait_for_output("Event decl"));
  ASSERT_TRUE(harness::wait_until([&] { return watcher.out().back() == '\n'; }));
  auto lines = untimed_lines(watcher.out());
  ASSERT_EQ(lines.size(), 1u) << watcher.out();
  EXPECT_EQ(lines[0],
            "Event decl\\r\\n12:00:00.000 Event x id=7 key\\033[2J='a\\nb\\u001b'");
}

// The bus goes away under a watcher: it says so and exits with status 1.
TEST(QuaylinkEventsBus, SaysWhenTheBusGoesAway)
{
  auto own_bus = std::make_unique<harness::PrivateBus>();
  Process watcher(events_command(), {"DBUS_SYSTEM_BUS_ADDRESS=" + own_bus->address()});
  ASSERT_TRUE(watcher.wait_for_error("Watching com.trelvo.Events on the system bus\n"));
  own_bus.reset();
  EXPECT_EQ(watcher.wait_exit(), 1);
  EXPECT_THAT(watcher.err(), ::testing::HasSubstr("The system bus went away\n"));
}

TEST_F(QuaylinkEvents, GetStateAtOneNameOrAtEveryConnection)
{
  harness::SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  MockService streamer(test_bus(), "streamer", R"({"clients": 0})");
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  const std::string daemon_name = declared->sender;

  auto everyone = harness::run(events_command({"--get-state", "com.trelvo.LiveStream.Accessed"}));
  EXPECT_EQ(everyone.exit_status, 0) << everyone.err;
  EXPECT_EQ(everyone.out, "com.trelvo.LiveStream.Accessed at " + daemon_name + ": accessed=false\n");

  auto one = harness::run(
      events_command({"--get-state", "com.trelvo.LiveStream.Accessed", "--dest", daemon_name}));
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(one.out, everyone.out);

  auto unknown = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState", "-d", daemon_name}));
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("com.trelvo.Events.Error.UnknownDeclaration"));
  auto nobody = harness::run(events_command({"-s", "com.trelvo.PTZ.DriverState"}));
  EXPECT_EQ(nobody.exit_status, 1);
  EXPECT_EQ(nobody.err, "No connection on the bus answers GetState for com.trelvo.PTZ.DriverState\n");
}

TEST(QuaylinkEventsCommandLine, HelpAndVersionPrintAndSucceedOtherArgumentsFail)
{
  auto help = harness::run(events_command({"--help"}));
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("--get-state=DECLARATION"));
  EXPECT_THAT(help.out, ::testing::HasSubstr("--version"));

  auto version = harness::run(events_command({"--version"}));
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("quaylink-events [0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(version.err, "");

  struct Case {
    std::vector<std::string> args;
    const char *message;
  } failing[] = {
      {{"--verbose"}, "Unknown option --verbose\n"},
      {{"extra"}, "Unexpected argument\n"},
      {{"--dest", ":1.1"}, "--dest needs --get-state\n"},
  };
  for (const auto &c : failing) {
    auto result = harness::run(events_command(c.args));
    EXPECT_EQ(result.exit_status, 2) << c.args[0];
    EXPECT_EQ(result.err, c.message) << c.args[0];
  }
}
