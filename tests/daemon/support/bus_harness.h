// Bus tests: a private system bus, mocked device services, programs run in
// the background, and bounded waits that run the GLib main loop.
#pragma once

#include "harness.h"

#include <csignal>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

constexpr int WAIT_MS = 20000;

// Runs the default main context until DONE holds; false when TIMEOUT_MS
// passed first. The time-out only bounds a failure.
bool wait_until(const std::function<bool()> &done, int timeout_ms = WAIT_MS);
// The same for work whose pace is the machine's: waits as long as PROGRESS
// (a count that grows while the work goes on) moved within the last
// QUIET_MS, so a slow machine only takes longer.
bool wait_while_progressing(const std::function<bool()> &done,
                            const std::function<size_t()> &progress, int quiet_ms = WAIT_MS);

// The id the test bus and the daemon's /etc give the user and group "quaylink",
// and a second group that lists the user as a member.
constexpr unsigned QUAYLINK_ID = 4711;
constexpr unsigned CAMERA_GROUP_ID = 4712;
// Adds the user "quaylink" (and its groups unless WITH_GROUP is false) to
// the host's passwd and group files in the overlay.
void add_quaylink_identity(const EtcOverlay &etc, bool with_user = true, bool with_group = true);

// Argument vector that runs ARGV in ETC's namespace; the daemon's binary
// goes through the emulator when cross-testing.
std::vector<std::string> in_overlay(const EtcOverlay &etc, const std::vector<std::string> &argv);

// A program running in the background, its standard output and error
// collected by the main loop. Ended with SIGTERM when destroyed.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv,
                   const std::vector<std::string> &extra_environment = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  struct Stream {
    std::string text;
    bool open = true;
  };

  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_->text; }
  const std::string &err() const { return err_->text; }
  bool running() const { return *status_ == RUNNING; }
  // Waits for TEXT on standard output, or on standard error.
  bool wait_for_output(const std::string &text, int timeout_ms = WAIT_MS);
  bool wait_for_error(const std::string &text, int timeout_ms = WAIT_MS);
  // Exit status, or -1 after a signal; -2 when still running at the time-out.
  int wait_exit(int timeout_ms = WAIT_MS);
  // Sends SIG and waits for the end.
  void stop(int sig = SIGTERM);

 private:
  static constexpr int RUNNING = -1000;
  pid_t pid_ = -1;
  std::shared_ptr<Stream> out_ = std::make_shared<Stream>();
  std::shared_ptr<Stream> err_ = std::make_shared<Stream>();
  std::shared_ptr<int> status_ = std::make_shared<int>(RUNNING);
  std::vector<guint> sources_;
};

// One D-Bus signal as received.
struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  GVariant *parameters;  // owned by the recorder
};

// Records the signals of some interfaces, in arrival order. The match rules
// are in force once the constructor returns.
class SignalRecorder {
 public:
  SignalRecorder(GDBusConnection *connection, const std::vector<std::string> &interfaces);
  ~SignalRecorder();
  SignalRecorder(const SignalRecorder &) = delete;
  SignalRecorder &operator=(const SignalRecorder &) = delete;

  const std::vector<Signal> &signals() const { return signals_; }
  // Signals with MEMBER so far (any member when empty).
  std::vector<const Signal *> with_member(const std::string &member) const;
  // Waits until COUNT signals with MEMBER were recorded; returns the last, or null.
  const Signal *wait_for(const std::string &member, size_t count = 1, int timeout_ms = WAIT_MS);
  // Members in arrival order, for checks of ordering.
  std::vector<std::string> members() const;
  void clear();
  void remove_if(const std::function<bool(const Signal &)> &unwanted);

 private:
  GDBusConnection *connection_;
  std::vector<guint> subscriptions_;
  std::vector<Signal> signals_;
};

// A private system bus (dbus-daemon) in a namespace whose /etc knows the user
// "quaylink".
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  // The test's own connection.
  GDBusConnection *connection() const { return connection_; }
  // A further connection of its own (a second client on the bus).
  GDBusConnection *new_connection() const;
  pid_t process_of(const std::string &unique_name) const;
  // Waits until NAME's owner (a unique name, "" while it has none) is one
  // that WANTED accepts; that owner, or nothing when none came in time.
  std::optional<std::string> wait_for_owner(const std::string &name,
                                            const std::function<bool(const std::string &)> &wanted,
                                            int timeout_ms = WAIT_MS) const;
  // Waits until NAME has an owner (PRESENT) or has none.
  bool wait_for_owner(const std::string &name, bool present, int timeout_ms = WAIT_MS) const;

 private:
  ScratchDir socket_dir_;
  EtcOverlay etc_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
  GDBusConnection *connection_ = nullptr;
};

// Calls METHOD asynchronously and runs the main loop until it answers, so
// that a service in this very process can answer it. Returns the reply or
// null with ERROR set.
GVariant *call(GDBusConnection *connection, const std::string &destination,
               const std::string &path, const std::string &interface, const std::string &method,
               GVariant *parameters, GError **error, int timeout_ms = WAIT_MS);

// A device service mocked by python-dbusmock from a template in
// testbed/mocks, controlled through its org.freedesktop.DBus.Mock API.
class MockService {
 public:
  MockService(const PrivateBus &bus, const std::string &template_name,
              const std::string &parameters_json = "{}");
  ~MockService();
  MockService(const MockService &) = delete;
  MockService &operator=(const MockService &) = delete;

  // Ends the mock: the service leaves the bus.
  void stop();
  const std::string &bus_name() const { return bus_name_; }
  const std::string &unique_name() const { return unique_name_; }
  // Calls a method of the mock interface on OBJECT (the main object when empty).
  GVariant *mock_call(const std::string &method, GVariant *parameters,
                      const std::string &object = "");
  // Calls METHOD of INTERFACE on the main object, such as a template's own
  // control method; the reply is dropped.
  void call(const std::string &interface, const std::string &method, GVariant *parameters);
  void emit(const std::string &interface, const std::string &name, const std::string &signature,
            GVariant *arguments, const std::string &object = "");
  // Names of the methods called on the mock so far, in order.
  std::vector<std::string> calls(const std::string &object = "");

 private:
  const PrivateBus &bus_;
  std::string bus_name_;
  std::string main_object_;
  std::string unique_name_;
  ScratchDir log_dir_;
  std::unique_ptr<Process> process_;
};

// GLib log messages of this process while it lives, instead of standard error.
struct LogMessage {
  std::string domain;
  GLogLevelFlags level;
  std::string text;
};
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogMessage> messages;
  std::vector<std::string> texts(GLogLevelFlags level) const;

 private:
  GLogFunc previous_;
};

// A datagram socket DIR/log that collects what is sent to it, writable by
// anyone: the system log of programs run through with-dev-log DIR, or a
// service manager's notification socket.
class DatagramSocket {
 public:
  DatagramSocket();
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket &) = delete;
  DatagramSocket &operator=(const DatagramSocket &) = delete;

  const std::string &dir() const { return dir_.path(); }
  std::string path() const { return dir_ / "log"; }
  const std::vector<std::string> &messages() const { return *messages_; }
  // Waits for a message containing TEXT and returns it, or "".
  std::string wait_for(const std::string &text, int timeout_ms = WAIT_MS);

 private:
  ScratchDir dir_;
  int fd_ = -1;
  guint source_ = 0;
  std::shared_ptr<std::vector<std::string>> messages_ =
      std::make_shared<std::vector<std::string>>();
};

// Ends a process that is not our child (a daemon that detached) and waits
// for its end.
bool end_process(pid_t pid, int timeout_ms = WAIT_MS);

// Command prefix that runs a program with its system log at SYSLOG.
std::vector<std::string> with_dev_log(const DatagramSocket &syslog);
// The same with its system log at DIR/log, which may be missing.
std::vector<std::string> with_dev_log(const std::string &dir);

// Command prefix that runs a program as root of a new user namespace with
// these id maps ("inside outside count") and setgroups(2) denied.
std::vector<std::string> in_user_namespace(const std::string &uid_map, const std::string &gid_map);

// The built daemon and the consumer program.
std::string quaylink_binary();
std::string quaylink_events_binary();

}  // namespace harness
