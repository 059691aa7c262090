// The system bus policy on a real dbus-daemon configured like a system bus:
// "quaylink" may make exactly the calls it makes on the streaming service and
// the PTZ coordinator, any user may ask an event producer for its state, and
// everything else stays refused. Stand-in services run as root; each call is
// made as its user inside a private /etc where the sysusers entry made
// "quaylink".
#include "harness.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>

namespace {

const char OK[] = "ok";
const char DENIED[] = "org.freedesktop.DBus.Error.AccessDenied";

const char STREAMER[] = "com.trelvo.Streamer /com/trelvo/Streamer";
const char PTZ[] = "com.trelvo.PTZ.Coordinator /com/trelvo/PTZ/Coordinator/1";
const char PRODUCER[] = "@producer /com/trelvo/Events";

struct Call {
  const char *id;
  const char *user;
  std::string target;  // destination and object path
  std::string method;  // interface.member and dbus-send arguments
  const char *expected;
};

std::string
get(const std::string &interface, const std::string &property)
{
  return "org.freedesktop.DBus.Properties.Get string:" + interface + " string:" + property;
}

TEST(BusPolicy, QuaylinkMayCallWhatItUsesAndNothingMore)
{
  const Call calls[] = {
      // What quaylink does.
      {"read-client-count", "quaylink", STREAMER, get("com.trelvo.Streamer", "CurrentNumClients"), OK},
      {"ask-for-client-signal", "quaylink", STREAMER,
       "com.trelvo.Streamer.SetEmitClientConnected boolean:true", OK},
      {"read-driver-state", "quaylink", PTZ, get("com.trelvo.PTZ.Coordinator", "DriverState"), OK},
      // Any consumer asks a producer for the state of a declaration.
      {"consumer-get-state", "nobody", PRODUCER,
       "com.trelvo.Events.GetState string:com.trelvo.LiveStream.Accessed", OK},
      {"quaylink-get-state", "quaylink", PRODUCER,
       "com.trelvo.Events.GetState string:com.trelvo.PTZ.DriverState", OK},
      // Nothing more for quaylink...
      {"set-property", "quaylink", STREAMER,
       "org.freedesktop.DBus.Properties.Set string:com.trelvo.Streamer string:CurrentNumClients "
       "variant:int32:0",
       DENIED},
      {"read-all-properties", "quaylink", PTZ,
       "org.freedesktop.DBus.Properties.GetAll string:com.trelvo.PTZ.Coordinator", DENIED},
      {"other-streamer-method", "quaylink", STREAMER, "com.trelvo.Streamer.Restart", DENIED},
      {"other-coordinator-method", "quaylink", PTZ, "com.trelvo.PTZ.Coordinator.Park int32:1", DENIED},
      {"streamer-method-at-coordinator", "quaylink", PTZ,
       "com.trelvo.Streamer.SetEmitClientConnected boolean:true", DENIED},
      {"own-a-name", "quaylink", "org.freedesktop.DBus /org/freedesktop/DBus",
       "org.freedesktop.DBus.RequestName string:com.trelvo.Streamer uint32:0", DENIED},
      // ...and nothing for other users but GetState.
      {"consumer-reads-streamer", "nobody", STREAMER, get("com.trelvo.Streamer", "CurrentNumClients"),
       DENIED},
      {"consumer-asks-for-signal", "nobody", STREAMER,
       "com.trelvo.Streamer.SetEmitClientConnected boolean:true", DENIED},
      {"consumer-other-producer-method", "nobody", PRODUCER,
       "org.freedesktop.DBus.Mock.ClearCalls", DENIED},
      {"get-state-elsewhere", "nobody", "@producer /com/trelvo/Other",
       "com.trelvo.Events.GetState string:com.trelvo.LiveStream.Accessed", DENIED},
  };

  harness::EtcOverlay etc;
  std::string cases;
  for (const auto &call : calls)
    cases += std::string(call.id) + " " + call.user + " " + call.target + " " + call.method + "\n";
  std::string cases_file = etc.scratch() + "/cases";
  harness::write_file(cases_file, cases);

  auto result =
      etc.run_program({BUS_POLICY_PROBE, etc.scratch(), BUS_POLICY, SYSUSERS_FILE, cases_file});
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

  std::map<std::string, std::string> outcome;
  std::istringstream lines(result.out);
  std::string id, answer;
  while (lines >> id >> answer)
    outcome[id] = answer;
  for (const auto &call : calls)
    EXPECT_EQ(outcome[call.id], call.expected) << call.id << ": " << call.user << " -> " << call.target
                                               << " " << call.method;
}

}  // namespace

namespace {

// The real daemon, started as root under the policy: it becomes "quaylink",
// reads both services, declares its events (which another user can read with
// GetState) and, when the streaming service returns to the bus, asks it to
// emit ClientConnected.
TEST(BusPolicy, QuaylinkWorksUnderThePolicy)
{
  harness::EtcOverlay etc;
  std::string cases_file = etc.scratch() + "/cases";
  harness::write_file(cases_file, "");

  auto result = etc.run_program({"env", std::string("QUAYLINK=") + RUN_QUAYLINK + " -n",
                                 BUS_POLICY_PROBE, etc.scratch(), BUS_POLICY, SYSUSERS_FILE,
                                 cases_file});
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

  std::map<std::string, std::string> outcome;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto blank = line.find(' ');
    if (blank != std::string::npos)
      outcome[line.substr(0, blank)] = line.substr(blank + 1);
  }
  EXPECT_EQ(outcome["daemon-uid"], "quaylink") << result.out;
  EXPECT_EQ(outcome["daemon-accessed"], "({'accessed': <true>},)") << result.out;
  EXPECT_NE(outcome["daemon-driver-state"].find("'channel': <1>"), std::string::npos) << result.out;
  EXPECT_NE(outcome["daemon-driver-state"].find("'state': <3>"), std::string::npos) << result.out;
  EXPECT_EQ(outcome["daemon-set-emit"], "[<true>] ") << result.out;
}

}  // namespace
