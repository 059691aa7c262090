// quaylink as a process: its identity change, and where "-n" sends it.
#include "bus_environment.h"

#include <algorithm>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::EtcOverlay;
using harness::Process;
using harness::DatagramSocket;

namespace {

std::vector<std::string>
quaylink(const std::vector<std::string> &arguments)
{
  auto argv = harness::target_program(harness::quaylink_binary());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The first operand is taken by value and extended, so neither caller's vector changes. It puts a
// wrapper command in front of the daemon's own command line.
std::vector<std::string>
operator+(std::vector<std::string> first, const std::vector<std::string> &second)
{
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The values of a /proc/PID/status line such as "Uid:".
std::string
status_field(pid_t pid, const std::string &field)
{
  std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
  // The newline in front ties the field to the start of a line, so that a longer name ending in
  // the same letters doesn't match. For "Uid:" the value then starts 4 + 1 characters further on.
  auto start = status.find("\n" + field);
  if (start == std::string::npos)
    return "";
  start += field.size() + 1;
  std::string value = status.substr(start, status.find('\n', start) - start);
  // A line "Uid:", tab, 4711, tab, 4711 and so on becomes "4711 4711 4711 4711". Tabs inside turn
  // into spaces, and spaces at the end, as the "Groups:" line has, are cut.
  value.erase(0, value.find_first_not_of(" \t"));
  for (auto &c : value)
    if (c == '\t')
      c = ' ';
  while (!value.empty() && value.back() == ' ')
    value.pop_back();
  return value;
}

std::string
link_target(const std::string &path)
{
  // A link that can't be read gives an empty string, which then fails the comparison in the test.
  g_autofree gchar *target = g_file_read_link(path.c_str(), nullptr);
  return target != nullptr ? target : "";
}

const char CRITICAL[] = "Failed setting uid and gid of the process.";

}  // namespace

TEST(Identity, MissingUserOrGroupEndsWithStatusOne)
{
  struct Case {
    bool user;
    bool group;
    const char *message;
  } cases[] = {
      {false, true, "Couldn't get uid for user \"quaylink\".\n"},
      {true, false, "Couldn't get gid for group \"quaylink\".\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EtcOverlay etc;
    // One of the two entries is left out of the overlay's user and group files, so the real ones
    // of the machine play no part.
    harness::add_quaylink_identity(etc, c.user, c.group);
    auto result = harness::run(harness::in_overlay(etc, quaylink({"-n"})));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, ::testing::StartsWith(c.message));
    // The specific message comes first and the general CRITICAL from main() after it.
    EXPECT_THAT(result.err, ::testing::ContainsRegex(std::string("CRITICAL \\*\\*: .*quaylink:[0-9]+ "
                                                                 "\\[main\\]  ") + CRITICAL));
    if (!c.user) {  // no group lookup without the user
      EXPECT_THAT(result.err, ::testing::Not(::testing::HasSubstr("Couldn't get gid")));
    }
  }
}

TEST(Identity, RefusedStepEndsTheIdentityChangeThere)
{
  // setpriv takes one step's capability away. The user namespace lets setgid
  // through but denies setgroups, so initgroups fails; it maps no uid but
  // root, so a uid change tried before initgroups would fail with its own
  // message instead.
  struct Case {
    std::vector<std::string> prefix;
    const char *message;
  } cases[] = {
      {{"setpriv", "--bounding-set", "-setgid"},
       "Failed setting gid to 4711: Operation not permitted\n"},
      {{"setpriv", "--bounding-set", "-setuid"},
       "Failed setting uid to 4711: Operation not permitted\n"},
      {harness::in_user_namespace("0 0 1", "0 0 65536"),
       "Unable to run initgroups () with username: quaylink, gid: 4711: Operation not permitted\n"},
  };
  // The capability for setgid also covers setgroups, so in the first case both calls would be
  // refused. That the gid message comes first shows that the gid is changed before initgroups.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    EtcOverlay etc;
    harness::add_quaylink_identity(etc);
    // The prefix goes inside the overlay and starts the daemon itself, so the limits it sets hold
    // for the daemon.
    auto result = harness::run(harness::in_overlay(etc, c.prefix + quaylink({"-n"})));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, ::testing::StartsWith(c.message));
    // Only the CRITICAL line follows: no later step ran, none reported.
    EXPECT_THAT(result.err.substr(std::min(result.err.size(), strlen(c.message))),
                ::testing::MatchesRegex(std::string("\n?\\*\\* \\(process:[0-9]+\\): CRITICAL "
                                                    "\\*\\*: [^\n]*quaylink:[0-9]+ \\[main\\]  ") +
                                        CRITICAL + "\n"));
  }
}

TEST(Identity, ForegroundRunsAsQuaylinkWithItsGroupsAndLogsToStdout)
{
  EtcOverlay etc;
  harness::add_quaylink_identity(etc);
  Process daemon(harness::in_overlay(etc, quaylink({"-n"})));
  // Neither service is there: both reads are reported, on standard output.
  ASSERT_TRUE(daemon.wait_for_output("[live_stream_translation_set_initial_state]")) << daemon.err();
  const std::string id = std::to_string(harness::QUAYLINK_ID);
  // The four numbers are the real, effective, saved and filesystem ids. All of them have to
  // change, or the process could go back to root.
  EXPECT_EQ(status_field(daemon.pid(), "Uid:"), id + " " + id + " " + id + " " + id);
  EXPECT_EQ(status_field(daemon.pid(), "Gid:"), id + " " + id + " " + id + " " + id);
  // Exactly these two groups: anything left over from root would show up as a further number.
  EXPECT_EQ(status_field(daemon.pid(), "Groups:"),
            id + " " + std::to_string(harness::CAMERA_GROUP_ID));
  EXPECT_THAT(daemon.out(),
              ::testing::ContainsRegex("WARNING: ptz_translation:[0-9]+ "
                                       "\\[ptz_translation_set_initial_state\\]  The name "
                                       "com.trelvo.PTZ.Coordinator was not provided by any "
                                       ".service files\n"));
  // With "-n" the process that was started is the daemon itself, so it is still running.
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.err(), "");
}

TEST(Identity, AnyOtherArgumentsDetachAndLogToTheSystemLog)
{
  // Just "-n" as the first argument keeps the daemon in front: "-nx" isn't an exact match, and in
  // the cases with "-v" and "--" it comes second.
  const std::vector<std::vector<std::string>> cases = {{}, {"-nx"}, {"-v", "-n"}, {"--", "-n"},
                                                       {"--helpx"}};
  for (const auto &arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "no argument" : arguments[0]);
    EtcOverlay etc;
    harness::add_quaylink_identity(etc);
    DatagramSocket syslog;
    Process starter(harness::in_overlay(etc, harness::with_dev_log(syslog) + quaylink(arguments)));
    // The starter ends with 0 as soon as the daemon has detached, so the daemon's warnings have to
    // be looked for in the system log.
    EXPECT_EQ(starter.wait_exit(), 0) << starter.err();
    EXPECT_EQ(starter.out(), "");

    // A warning at LOG_DAEMON | LOG_WARNING (3 * 8 + 4) from the detached process.
    std::string message = syslog.wait_for("[ptz_translation_set_initial_state]");
    ASSERT_NE(message, "");
    EXPECT_THAT(message, ::testing::MatchesRegex(
                             "<28>.* quaylink\\[[0-9]+\\]: ptz_translation:[0-9]+ "
                             "\\[ptz_translation_set_initial_state\\]  The name .*"));
    // "quaylink[" has 9 characters, so the number starts right after it, and stoi() stops at the
    // closing bracket: "quaylink[123]:" gives 123.
    pid_t pid = std::stoi(message.substr(message.find("quaylink[") + 9));
    EXPECT_NE(pid, starter.pid());
    // The first four characters are the real uid, as the id 4711 has four digits.
    EXPECT_EQ(status_field(pid, "Uid:").substr(0, 4), std::to_string(harness::QUAYLINK_ID));
    EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/cwd"), "/");
    EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
    // The detached daemon is no longer tied to the starter, so it has to be ended by its pid, or
    // it would outlive this case.
    EXPECT_TRUE(harness::end_process(pid));
  }
}

// As the first argument only, and before anything else: no identity is
// needed, and nothing detaches.
TEST(Identity, HelpAndVersionPrintAndExit)
{
  struct Case {
    const char *argument;
    const char *out;
  } cases[] = {
      {"--help", "Usage: quaylink [-n]\n"},
      {"--version", "quaylink 1."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    EtcOverlay etc;
    // Neither user nor group exists here. A lookup would end with status 1, so the 0 below shows
    // that the argument is handled before it.
    harness::add_quaylink_identity(etc, false, false);
    // The "-n" that follows must not start the daemon.
    auto result = harness::run(harness::in_overlay(etc, quaylink({c.argument, "-n"})));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.out, ::testing::StartsWith(c.out));
    EXPECT_EQ(result.err, "");
  }
  // After "-n" it is just a further argument.
  EtcOverlay etc;
  harness::add_quaylink_identity(etc);
  Process daemon(harness::in_overlay(etc, quaylink({"-n", "--help"})));
  // The warning shows that the daemon really started, so the missing usage text isn't just output
  // that has yet to come.
  ASSERT_TRUE(daemon.wait_for_output("[live_stream_translation_set_initial_state]")) << daemon.err();
  EXPECT_THAT(daemon.out(), ::testing::Not(::testing::HasSubstr("Usage")));
}

TEST(Identity, FailingToDetachIsAnErrorThatEndsTheProcess)
{
  EtcOverlay etc;
  harness::add_quaylink_identity(etc);
  DatagramSocket syslog;
  // Differs from the detaching test above by this environment entry, which brings about the
  // failure.
  Process starter(harness::in_overlay(etc, harness::with_dev_log(syslog) + quaylink({})),
                  {"DEV_NULL_IS_A_FILE=1"});
  // Waits for the end but leaves the status open; the log tells what happened.
  starter.wait_exit();
  // LOG_DAEMON | LOG_ERR: 3 * 8 + 3.
  std::string message = syslog.wait_for("Failed to put process in the background.");
  EXPECT_THAT(message, ::testing::MatchesRegex("<27>.* quaylink\\[[0-9]+\\]: quaylink:[0-9]+ "
                                               "\\[main\\]  Failed to put process in the "
                                               "background\\."));
  // Had the daemon gone on, the warnings of its two failed reads would follow in the same log.
  EXPECT_EQ(syslog.messages().size(), 1u) << "nothing after the error";
}
