// Benchmarks of quaylink on a private system bus (see bench/daemon/run):
// signal-to-event latency and throughput against a plain libdbus relay,
// PTZ latency while GetState waits for a hung streaming service against
// PTZ latency alone, idle memory against a minimal dbus-glib program, and
// file descriptors and private memory over leave-and-return cycles of both
// services.
//
// This program plays both device services (one connection, answered on a
// thread of its own) and the consumer of the events.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <string>
#include <sys/wait.h>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr char STREAMER[] = "com.trelvo.Streamer";
constexpr char COORDINATOR[] = "com.trelvo.PTZ.Coordinator";
// Limit in milliseconds for an awaited signal and for the blocking calls that use it. It is long
// because reaching it ends the whole benchmark through fail(). Places where silence is a valid
// result pass arrives() a shorter limit of their own.
constexpr int WAIT_MS = 20000;
std::string phase = "start-up";  // named in a failure

// Being noreturn, it lets callers use a pointer straight after their null check without another
// branch.
[[noreturn]] void
fail(const std::string &what)
{
  fprintf(stderr, "daemon_bench: %s\n", what.c_str());
  exit(1);
}

// --- the two services ------------------------------------------------------

// A hung streaming service takes its calls and never answers them; a
// failing one answers each with an error.
bool streamer_hung = false;
bool streamer_failing = false;
// The PTZ coordinator's DriverState, as "Get" reads it.
dbus_int32_t ptz_state = 0;

// The object path tells the two services apart, since both names belong to one connection.
// g_strcmp0 accepts a null path, which matters because the filter also sees replies, and those
// carry no path.
bool
to_streamer(DBusMessage *message)
{
  return g_strcmp0(dbus_message_get_path(message), "/com/trelvo/Streamer") == 0;
}

// Filter on the services' connection, run when answer_calls() dispatches a message. It reads
// streamer_hung, streamer_failing and ptz_state at that moment, so a measure changes the behaviour
// of the services just by setting those variables between calls.
DBusHandlerResult
answer(DBusConnection *connection, DBusMessage *message, void *)
{
  DBusMessage *reply = nullptr;
  // Returning HANDLED without a reply is what makes the service look hung. With NOT_YET_HANDLED
  // libdbus itself would answer the call with an UnknownMethod error, and the caller would stop
  // waiting. This test comes first, so hanging wins over failing.
  if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL && streamer_hung &&
      to_streamer(message))
    return DBUS_HANDLER_RESULT_HANDLED;
  if (streamer_failing && to_streamer(message) &&
      dbus_message_is_method_call(message, DBUS_INTERFACE_PROPERTIES, "Get")) {
    reply = dbus_message_new_error(message, "com.trelvo.Streamer.Error.Busy", "Service is busy");
  } else if (dbus_message_is_method_call(message, DBUS_INTERFACE_PROPERTIES, "Get")) {
    // The reply to Get is a variant holding an int32: ptz_state for the coordinator, 0 for the
    // streaming service. The property name in the call is not looked at, so whichever property is
    // asked for gets the same value.
    reply = dbus_message_new_method_return(message);
    DBusMessageIter iter, variant;
    dbus_int32_t zero = 0;
    dbus_message_iter_init_append(reply, &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
    if (!to_streamer(message))
      zero = ptz_state;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
    dbus_message_iter_close_container(&iter, &variant);
  } else if (dbus_message_is_method_call(message, STREAMER, "SetEmitClientConnected")) {
    reply = dbus_message_new_method_return(message);
  } else {
    // Signals and replies end here too, as do unknown calls, which libdbus then answers with an
    // error.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

// One connection owns both names; it answers from the same thread that
// waits for events (a second thread blocked in libdbus would hold the
// connection's I/O lock and delay every signal sent).
struct Services {
  DBusConnection *connection = nullptr;

  Services()
  {
    // A private connection, because dbus_bus_get would hand the consumer in this same process the
    // same shared connection, and the two roles would read each other's messages. A private
    // connection has to be closed before its last reference is dropped, as the destructor does.
    connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
    if (connection == nullptr)
      fail("cannot connect to the system bus");
    // libdbus by default ends the process when a bus connection is lost.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_connection_add_filter(connection, answer, nullptr, nullptr);
    set_present(true);
  }

  ~Services()
  {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }

  // Answers what has arrived, without blocking.
  void answer_calls()
  {
    // This reads the socket and dispatches at most one message. Several calls can arrive in one
    // read, so the loop below empties the queue. Otherwise the rest would sit in memory, where
    // poll() on the socket can't see them.
    dbus_connection_read_write_dispatch(connection, 0);
    while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS)
      dbus_connection_dispatch(connection);
  }

  // Takes or gives up both names. Each request is a round trip to the bus, so on return the bus
  // has processed the changes, though a watcher of the names may not have reacted yet. Callers
  // wait for the Declared or Undeclared signals for that.
  void set_present(bool present)
  {
    for (const char *name : {STREAMER, COORDINATOR}) {
      DBusError error;
      dbus_error_init(&error);
      if (present)
        dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
      else
        dbus_bus_release_name(connection, name, &error);
      if (dbus_error_is_set(&error))
        fail(error.message);
    }
  }

  // The types must be dbus_bool_t (32 bits) and dbus_uint64_t, because libdbus reads the arguments
  // through their addresses by the type codes given. The method touches no state except the
  // connection, which lets the flood measure call it from a second thread.
  void client_connected(dbus_bool_t connected, dbus_uint64_t client)
  {
    DBusMessage *signal = dbus_message_new_signal("/com/trelvo/Streamer", STREAMER, "ClientConnected");
    dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &connected, DBUS_TYPE_UINT64, &client,
                             DBUS_TYPE_INVALID);
    send(signal);
  }

  void driver_state(dbus_int32_t state)
  {
    DBusMessage *signal =
        dbus_message_new_signal("/com/trelvo/PTZ/Coordinator/1", COORDINATOR, "DriverState");
    dbus_int32_t channel = 1;
    // Stored before the signal goes out, so that a Get prompted by the signal reads the new value.
    // It is also kept when the signal doesn't reach its receiver, which measure_full_queue uses.
    ptz_state = state;
    dbus_message_append_args(signal, DBUS_TYPE_INT32, &channel, DBUS_TYPE_INT32, &state,
                             DBUS_TYPE_INVALID);
    send(signal);
  }

  // Takes over the caller's reference to the message. The flush blocks until the outgoing data is
  // written to the socket, so latencies that start before this call include the send itself and
  // not a wait in libdbus's queue.
  void send(DBusMessage *signal)
  {
    dbus_connection_send(connection, signal, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(signal);
  }
};

// --- the consumer ----------------------------------------------------------

struct Consumer {
  DBusConnection *connection = nullptr;
  // Held so that waiting can also serve calls: arrives() polls this connection next to its own.
  // The Services object must therefore outlive the consumer, which main() ensures by declaring it
  // first.
  Services &services;
  // The unique bus name of the process that sent the signal, and the address for the GetState
  // calls. Each new daemon gets a new unique name, so a wait for one of its signals has to come
  // before the first call to it.
  std::string sender;  // of the last signal waited for
  std::string declaration;  // its declaration

  explicit Consumer(Services &services_) : services(services_)
  {
    connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
    if (connection == nullptr)
      fail("cannot connect to the system bus");
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection, "type='signal',interface='com.trelvo.Events'", &error);
    if (dbus_error_is_set(&error))
      fail(error.message);
  }

  // quaylink answers calls only once both translations are made: after
  // this reply it takes signals. (GetState of the PTZ declaration calls
  // nothing back.)
  void wait_until_daemon_listens()
  {
    DBusMessage *call = dbus_message_new_method_call(sender.c_str(), "/com/trelvo/Events",
                                                     "com.trelvo.Events", "GetState");
    const char *declaration = "com.trelvo.PTZ.DriverState";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &declaration, DBUS_TYPE_INVALID);
    // The call blocks in this thread, so the services answer nothing meanwhile, and a GetState
    // that needed them could not finish. Signals that arrive during the block stay queued in the
    // connection for a later arrives(). An error reply also gives null here and ends the run.
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(connection, call, WAIT_MS, nullptr);
    if (reply == nullptr)
      fail("quaylink does not answer GetState");
    dbus_message_unref(reply);
    dbus_message_unref(call);
  }

  // A fresh daemon has declared both events and takes signals.
  void wait_for_daemon()
  {
    // Two signals, one for each of the two events. Older signals still queued from an earlier
    // daemon are dropped on the way unless they are Declared too, and the second wait leaves the
    // new daemon's address in sender.
    wait_for("Declared");
    wait_for("Declared");
    wait_until_daemon_listens();
  }

  ~Consumer()
  {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }

  // Asks GetState of DECLARATION without waiting, unless WINDOW calls are
  // still unanswered. (The bus lets a connection wait for 128 answers.)
  void ask_state(const char *declaration, size_t window)
  {
    // The window keeps the calls under the bus's limit for unanswered ones. With a window of 100
    // and no answers coming, the first 100 calls go out and later requests do nothing until
    // arrives() sees a reply.
    if (asked.size() >= window)
      return;
    DBusMessage *call = dbus_message_new_method_call(sender.c_str(), "/com/trelvo/Events",
                                                     "com.trelvo.Events", "GetState");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &declaration, DBUS_TYPE_INVALID);
    dbus_uint32_t serial = 0;
    dbus_connection_send(connection, call, &serial);
    dbus_message_unref(call);
    // The serial, assigned by the send above, comes back in the reply and is how arrives() finds
    // the entry to remove.
    asked.insert(serial);
  }
  std::set<dbus_uint32_t> asked;  // GetState calls not answered yet

  // Waits for the next events signal MEMBER, dropping others, and answers
  // the services' calls meanwhile.
  void wait_for(const char *member)
  {
    if (!arrives(member, WAIT_MS))
      fail(std::string("no ") + member + " signal (" + phase + ")");
  }

  // The same, for at most TIMEOUT_MS: false when none came.
  bool arrives(const char *member, int timeout_ms)
  {
    int fds[2];
    dbus_connection_get_unix_fd(connection, &fds[0]);
    dbus_connection_get_unix_fd(services.connection, &fds[1]);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Popping comes before the deadline check, so a signal that is already queued is found even
      // when the time is up. Popped messages bypass dispatching, and this loop owns them and must
      // unref them.
      while (DBusMessage *message = dbus_connection_pop_message(connection)) {
        // Both normal and error replies count as answers. A message that is no reply has reply
        // serial 0, which is not a valid serial, so the erase then changes nothing.
        asked.erase(dbus_message_get_reply_serial(message));
        bool wanted = dbus_message_is_signal(message, "com.trelvo.Events", member);
        if (wanted) {
          sender = dbus_message_get_sender(message);
          const char *name = "";
          DBusMessageIter iter;
          // The declaration name is the second argument. A signal without a string in that place
          // leaves the name empty, so a stale name from an earlier signal can't be taken for the
          // current one.
          if (dbus_message_iter_init(message, &iter) && dbus_message_iter_next(&iter) &&
              dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&iter, &name);
          // name points into the message, so it has to be copied before the unref below.
          declaration = name;
        }
        dbus_message_unref(message);
        if (wanted)
          return true;
      }
      services.answer_calls();
      // Rounded down to whole milliseconds: with 0.9 ms left the count is 0 and the wait ends.
      // This also keeps poll() from getting a negative timeout, which would mean waiting without
      // limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return false;
      // Both sockets wake the loop, the consumer's for signals and replies, the services' for
      // calls to answer. With the consumer's alone, a daemon waiting for a service would be held
      // up until the timeout.
      struct pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      poll(polled, 2, (int) left.count());
      // Moves what has arrived from the socket into the queue that the next pass pops, without
      // blocking.
      dbus_connection_read_write(connection, 0);
    }
  }
};

// --- the programs measured -------------------------------------------------

struct Subject {
  GPid pid = 0;
  // Read end of the child's standard output, or -1 when the output is dropped. This object owns it
  // and closes it.
  int out = -1;

  // READABLE: keep standard output for wait_for_line(); else it is dropped.
  explicit Subject(const std::string &command, bool readable = false)
  {
    gchar **argv = nullptr;
    // The command is split by shell quoting rules but no shell runs it, so variables and pipes in
    // it are not interpreted. Thus pid is the process started from the first word, not that of a
    // shell in between.
    if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr))
      fail("bad command: " + command);
    // Without DO_NOT_REAP_CHILD GLib would detach the child, and the destructor could not wait for
    // its end.
    int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD;
    if (!readable)
      flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, GSpawnFlags(flags), nullptr, nullptr,
                                  &pid, nullptr, readable ? &out : nullptr, nullptr, nullptr))
      fail("cannot run " + command);
    g_strfreev(argv);
  }

  ~Subject()
  {
    // Waiting for the exit matters as much as the signal: when the scope closes the process is
    // gone, so the next subject doesn't share the bus or the processor with it. Process figures
    // must be read before this.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (out >= 0)
      close(out);
  }

  // Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
  // and read errors also end the wait. It needs a Subject made with readable set.
  void wait_for_line()
  {
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') {
    }
  }
};

// Adds up fields of a single read of smaps_rollup, so the parts of a sum belong to the same
// moment. A field that is missing counts as 0.
long
kilobytes(pid_t pid, const std::vector<std::string> &fields)
{
  gchar *text = nullptr;
  std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
    fail("cannot read " + path);
  long total = 0;
  for (const auto &field : fields)
    if (const char *at = strstr(text, ("\n" + field + ":").c_str()))
      total += strtol(at + field.size() + 2, nullptr, 10);
  g_free(text);
  return total;
}

long
private_kb(pid_t pid)
{
  return kilobytes(pid, {"Private_Clean", "Private_Dirty"});
}

long
rss_kb(pid_t pid)
{
  return kilobytes(pid, {"Rss"});
}

// Counts the entries of the process's fd directory. The names are numbers, so skipping those with
// a leading dot leaves out just "." and "..".
int
open_fds(pid_t pid)
{
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(path.c_str());
  int count = 0;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      count++;
  closedir(dir);
  return count;
}

struct Timing {
  double p50_us, p99_us, events_per_s;
  // Time on a processor per event in the throughput run: the machine's
  // other work moves it far less than the rate.
  double cpu_us_per_event;
};

// Nanoseconds that process PID has run on a processor so far.
double
cpu_ns(pid_t pid)
{
  gchar *text = nullptr;
  std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
    fail("cannot read " + path);
  // The first of the numbers in schedstat is the time on a processor; parsing stops at the blank
  // after it.
  double ns = g_ascii_strtod(text, nullptr);
  g_free(text);
  return ns;
}

// Measures latency with one signal under way at a time, then throughput with the whole batch sent
// before the first event is read. Both count on one Event per signal, and signals must be at least
// 1 for the percentiles to exist.
Timing
measure_relay(Services &services, Consumer &consumer, int signals, pid_t relay)
{
  for (int i = 0; i < 200; i++) {  // warm-up
    // The connected value alternates, so neighbouring signals differ. The warm-up ends with 199 %
    // 2 = 1 and the next loop starts again at 0, which keeps the alternation going between the
    // two.
    services.client_connected(i % 2, i);
    consumer.wait_for("Event");
  }
  std::vector<double> latencies;
  latencies.reserve(signals);
  phase = "latency";
  for (int i = 0; i < signals; i++) {
    auto start = Clock::now();
    services.client_connected(i % 2, i);
    consumer.wait_for("Event");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  phase = "throughput";
  // Taken after the latency loop, so that the warm-up and the one-at-a-time signals don't count
  // towards the processor time per event.
  double cpu_at_start = cpu_ns(relay);
  auto start = Clock::now();
  for (int i = 0; i < signals; i++)
    services.client_connected(i % 2, i);
  for (int i = 0; i < signals; i++) {
    phase = "throughput, event " + std::to_string(i);
    consumer.wait_for("Event");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // With 10000 signals the sorted entries 5000 and 9900 are taken. The processor time goes from
  // nanoseconds to microseconds and then per event: 0.5 s is 5e8 / 1000 / 10000 = 50 us.
  return {latencies[signals / 2], latencies[signals * 99 / 100], signals / seconds,
          (cpu_ns(relay) - cpu_at_start) / 1000 / signals};
}

// Latency from the PTZ coordinator's DriverState to the Event, the client
// asking for the live stream's state along with each signal when WITH_CALLS.
Timing
measure_ptz(Services &services, Consumer &consumer, int signals, bool with_calls)
{
  std::vector<double> latencies;
  latencies.reserve(signals);
  for (int i = 0; i < signals; i++) {
    if (with_calls)
      consumer.ask_state("com.trelvo.LiveStream.Accessed", 100);
    auto start = Clock::now();
    services.driver_state(i);
    consumer.wait_for("Event");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // Rate and processor time are not measured here, and the two zeros stand in their places.
  return {latencies[signals / 2], latencies[signals * 99 / 100], 0, 0};
}

// PTZ latency alone, with GetState calls answered by the streaming service,
// and with GetState calls that wait for a streaming service that hangs.
struct PTZTimings {
  Timing alone, calls, hung;
};

// The order matters. The calls of the last run can stay unanswered and pending in the daemon, so
// the runs without calls and with answered calls come before it. The three share one daemon, which
// makes their ratio independent of differences between processes.
PTZTimings
measure_hung_peer(Services &services, Consumer &consumer, int signals)
{
  PTZTimings timings;
  phase = "PTZ latency";
  timings.alone = measure_ptz(services, consumer, signals, false);
  phase = "PTZ latency with GetState";
  timings.calls = measure_ptz(services, consumer, signals, true);
  phase = "PTZ latency with GetState and a hung streaming service";
  streamer_hung = true;
  timings.hung = measure_ptz(services, consumer, signals, true);
  streamer_hung = false;
  // Left in place, these serials could fill the window of 100, and ask_state would send nothing to
  // the next daemon.
  consumer.asked.clear();  // answered or not, they go with the daemon
  return timings;
}

void
report_hung_peer(const std::vector<PTZTimings> &ptz, int signals)
{
  printf("Latency from DriverState to Event (%d signals each) alone, with a GetState call of the "
         "live stream along with each signal, and so while the streaming service hangs\n",
         signals);
  std::vector<double> hung_ratios;
  for (size_t i = 0; i < ptz.size(); i++) {
    const PTZTimings &t = ptz[i];
    printf("  round %zu: p50/p99 alone %.0f/%.0f us, with GetState %.0f/%.0f us, hung %.0f/%.0f "
           "us\n",
           i + 1, t.alone.p50_us, t.alone.p99_us, t.calls.p50_us, t.calls.p99_us, t.hung.p50_us,
           t.hung.p99_us);
    hung_ratios.push_back(t.hung.p99_us / t.alone.p99_us);
  }
  std::sort(hung_ratios.begin(), hung_ratios.end());
  // For an even number of rounds this is the upper of the two middle values: 5 rounds give index
  // 2, 4 rounds also index 2. The list must not be empty, which main() checks before calling.
  printf("  median of the rounds' ratios: p99 while the streaming service hangs %.2f x p99 "
         "alone\n",
         hung_ratios[hung_ratios.size() / 2]);
}

// --- abuse ------------------------------------------------------------------

int
count_env(const char *name, int fallback)
{
  // The fallback applies just when the variable is unset. Text that doesn't start with a number
  // counts as 0.
  const char *value = g_getenv(name);
  return value != nullptr ? atoi(value) : fallback;
}

// The field is given with its colon, as in "VmHWM:", the peak resident size over the process's
// whole life. Because that peak doesn't go down again, the measures that report it start a fresh
// daemon.
long
status_kb(pid_t pid, const char *field)
{
  gchar *text = nullptr;
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
    fail("cannot read " + path);
  long kb = 0;
  if (const char *at = strstr(text, field))
    kb = strtol(at + strlen(field), nullptr, 10);
  g_free(text);
  return kb;
}

// A client of its own that sends and never reads.
DBusConnection *
deaf_client()
{
  // Separate from the consumer's connection, so unread replies pile up for this client alone and
  // the consumer can still get its own answers.
  DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
  if (connection == nullptr)
    fail("cannot connect to the system bus");
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

void
send_get_state(DBusConnection *connection, const std::string &to, const char *name, bool no_reply)
{
  DBusMessage *call =
      dbus_message_new_method_call(to.c_str(), "/com/trelvo/Events", "com.trelvo.Events", "GetState");
  dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  // With the flag set the bus keeps no record of an awaited answer, so the limit on unanswered
  // calls doesn't apply and 100,000 calls can go out on one connection. Without it the caller has
  // to stay under that limit.
  dbus_message_set_no_reply(call, no_reply);
  dbus_connection_send(connection, call, nullptr);
  dbus_message_unref(call);
}

// A PTZ event that has not come after this long is counted as lost: the
// bus drops what it cannot queue for quaylink.
constexpr int LOST_AFTER_MS = 5000;

// PTZ latencies (us) of SIGNALS DriverState signals, one every 10 ms, and
// how many of their events were lost.
std::vector<double>
ptz_latencies(Services &services, Consumer &consumer, int signals, int *lost)
{
  std::vector<double> latencies;
  *lost = 0;
  for (int i = 0; i < signals; i++) {
    auto start = Clock::now();
    // Consecutive values differ, so each signal reports a changed state. Starting from 1000 also
    // keeps them apart from the small values used elsewhere.
    services.driver_state(1000 + i);
    if (consumer.arrives("Event", LOST_AFTER_MS))
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    else
      ++*lost;
    // The pause follows the wait, so the real interval is 10 ms plus the latency, and up to 5 s
    // more after a lost event.
    g_usleep(10000);
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// BENCH_ABUSE is "1" for every measure, or names the ones to run:
// "names", "hung", "flood", "signatures", "start", "large", "hammer", "queue".
bool
abuse_wanted(const char *measure)
{
  const char *wanted = g_getenv("BENCH_ABUSE");
  // The null check is left to the caller: strstr needs a non-null string, and main() runs these
  // measures only when BENCH_ABUSE is set. Names match as substrings, so "hung,flood" picks two
  // measures whatever the separator.
  return g_strcmp0(wanted, "1") == 0 || strstr(wanted, measure) != nullptr;
}

void
run_abuse(const std::string &quaylink, Services &services, Consumer &consumer)
{
  phase = "abuse: unread replies to huge names";
  if (abuse_wanted("names")) {
    Subject daemon(quaylink);
    consumer.wait_for_daemon();
    DBusConnection *deaf = deaf_client();
    std::string huge(10 << 20, 'x');
    // 30 names of 10,485,760 bytes make about 315 MB. The calls do ask for replies, 30 per
    // connection being well below the bus's limit, and this client doesn't read them.
    for (int i = 0; i < 30; i++)
      send_get_state(deaf, consumer.sender, huge.c_str(), false);
    dbus_connection_flush(deaf);
    int lost = 0;
    auto latencies = ptz_latencies(services, consumer, 100, &lost);
    auto start = Clock::now();
    // Shows whether a client that does read still gets an answer while the other's replies are
    // stuck, and the time around it is the figure printed.
    consumer.wait_until_daemon_listens();
    double answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    printf("30 unread GetState calls with 10 MB names: PTZ latency max %.0f us (p50 %.0f us), "
           "%d of 100 events lost, another client's GetState %.1f ms, peak RSS %ld kB\n",
           latencies.back(), latencies[latencies.size() / 2], lost, answer_ms,
           status_kb(daemon.pid, "VmHWM:"));
    dbus_connection_close(deaf);
    dbus_connection_unref(deaf);
  }
  phase = "abuse: no-reply calls while the streaming service hangs";
  if (abuse_wanted("hung")) {
    Subject daemon(quaylink);
    consumer.wait_for_daemon();
    // Set after the daemon has started normally, unlike in measure_hung_start, so that the hang
    // meets a daemon that has already declared both events.
    streamer_hung = true;
    DBusConnection *deaf = deaf_client();
    for (int i = 0; i < 100000; i++) {
      send_get_state(deaf, consumer.sender, "com.trelvo.LiveStream.Accessed", true);
      // Regular flushing limits this program's own outgoing queue to about 1000 calls, instead of
      // letting all 100,000 collect in its memory.
      if (i % 1000 == 999)
        dbus_connection_flush(deaf);
    }
    dbus_connection_flush(deaf);
    consumer.wait_until_daemon_listens();
    // The peak is kept now and the current size read 10 s later, which tells memory held for the
    // moment from memory that stays.
    long peak = status_kb(daemon.pid, "VmHWM:");
    g_usleep(10 * G_USEC_PER_SEC);
    printf("100,000 no-reply GetState calls while the streaming service hangs: peak RSS %ld kB, "
           "RSS 10 s later %ld kB\n",
           peak, rss_kb(daemon.pid));
    streamer_hung = false;
    dbus_connection_close(deaf);
    dbus_connection_unref(deaf);
  }
  phase = "abuse: a flood of ClientConnected";
  if (abuse_wanted("flood")) {
    Subject daemon(quaylink);
    consumer.wait_for_daemon();
    // The streaming service's signals come from the services' connection,
    // sent by a thread of their own.
    const int rate = count_env("BENCH_FLOOD_RATE", 10000), seconds = 10;
    std::vector<double> latencies;
    // Two threads use the services' connection from here on, so libdbus's locking has to be in
    // place before the second one starts.
    dbus_threads_init_default();
    GThread *flood = g_thread_new(
        "flood",
        [](gpointer data) -> gpointer {
          auto *services = static_cast<Services *>(data);
          const int rate = count_env("BENCH_FLOOD_RATE", 10000);
          auto start = Clock::now();
          for (int i = 0; i < rate * 10; i++) {
            // Clients come and go: runs of the same value, as a busy stream
            // has.
            services->client_connected((i / 100) % 2 == 0, i);
            if (i % 100 == 99)
              std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                        (long long) (i + 1) * 1000000 / rate));
          }
          return nullptr;
        },
        &services);
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int state = 0;
    while (Clock::now() < end) {
      auto start = Clock::now();
      services.driver_state(5000 + state++);
      // Events of the flood arrive in between, so the loop goes on until one carries the PTZ
      // declaration. arrives() updates declaration with each wanted signal.
      do
        consumer.wait_for("Event");
      while (consumer.declaration != "com.trelvo.PTZ.DriverState");
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      g_usleep(50000);
    }
    // The join ends the other thread's use of the services before later measures use them, and
    // makes the peak read below cover the whole flood.
    g_thread_join(flood);
    long peak = status_kb(daemon.pid, "VmHWM:");
    std::sort(latencies.begin(), latencies.end());
    g_usleep(10 * G_USEC_PER_SEC);
    printf("%d ClientConnected signals a second for %d s: PTZ latency p50 %.0f us, p99 %.0f us, "
           "max %.0f us; peak RSS %ld kB, RSS 10 s later %ld kB\n",
           rate, seconds, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
           latencies.back(), peak, rss_kb(daemon.pid));
  }
}

// --- the bounds against the services and the bus's limits -----------------

// ClientConnected with the I-th of many distinct signatures: a struct of
// the digits of I in base 4, each digit a type.
void
odd_client_connected(Services &services, int i)
{
  DBusMessage *signal =
      dbus_message_new_signal("/com/trelvo/Streamer", STREAMER, "ClientConnected");
  DBusMessageIter iter, fields;
  dbus_message_iter_init_append(signal, &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &fields);
  dbus_int32_t number = i;
  dbus_bool_t truth = TRUE;
  double real = 1.5;
  const char *text = "x";
  // The leading byte keeps the struct from being empty for i = 0, which D-Bus doesn't allow.
  dbus_message_iter_append_basic(&fields, DBUS_TYPE_BYTE, &truth);
  // The lowest digit comes first: 6 is 12 in base 4, so it appends a double for 2, then a boolean
  // for 1, giving the signature (ydb). The top digit isn't 0, so two different numbers can't give
  // the same signature. 99999 has nine digits.
  for (int rest = i; rest > 0; rest /= 4) {
    switch (rest % 4) {
    case 0: dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &number); break;
    case 1: dbus_message_iter_append_basic(&fields, DBUS_TYPE_BOOLEAN, &truth); break;
    case 2: dbus_message_iter_append_basic(&fields, DBUS_TYPE_DOUBLE, &real); break;
    default: dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &text); break;
    }
  }
  dbus_message_iter_close_container(&iter, &fields);
  // Only queued here. The caller flushes after each thousand, since a flush per signal would slow
  // the flood.
  dbus_connection_send(services.connection, signal, nullptr);
  dbus_message_unref(signal);
}

pid_t
process_of(DBusConnection *connection, const std::string &name)
{
  // Asks the bus which process is behind a connection. SIGSTOP has to hit the process that reads
  // that connection, and the bus is the one that knows it.
  DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                   DBUS_INTERFACE_DBUS,
                                                   "GetConnectionUnixProcessID");
  const char *text = name.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, call, WAIT_MS, nullptr);
  dbus_message_unref(call);
  dbus_uint32_t pid = 0;
  if (reply == nullptr || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid,
                                                 DBUS_TYPE_INVALID))
    fail("no process for " + name);
  dbus_message_unref(reply);
  return (pid_t) pid;
}

double
ms_since(Clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// GetState from the consumer, waited for: false when the bus refused it.
bool
answered(Consumer &consumer)
{
  DBusMessage *call = dbus_message_new_method_call(consumer.sender.c_str(), "/com/trelvo/Events",
                                                   "com.trelvo.Events", "GetState");
  const char *declaration = "com.trelvo.PTZ.DriverState";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &declaration, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  // Unlike wait_until_daemon_listens, a failure is a normal result here, so the caller can try
  // again. An error reply and the 60 s timeout give false just as a refusal does.
  DBusMessage *reply =
      dbus_connection_send_with_reply_and_block(consumer.connection, call, 60000, &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  if (reply != nullptr)
    dbus_message_unref(reply);
  return reply != nullptr;
}

void
measure_signatures(const std::string &quaylink, Services &services, Consumer &consumer)
{
  Subject daemon(quaylink);
  consumer.wait_for_daemon();
  // Read after start-up is complete, so the growth reported below comes from the signatures and
  // not from the daemon's own initialisation.
  long before = rss_kb(daemon.pid);
  for (int i = 0; i < 100000; i++) {
    odd_client_connected(services, i);
    if (i % 1000 == 999)
      dbus_connection_flush(services.connection);
  }
  dbus_connection_flush(services.connection);
  // The answer shows that the daemon is still working through its messages, and the pause after it
  // gives memory time to settle before the second reading.
  consumer.wait_until_daemon_listens();
  g_usleep(3 * G_USEC_PER_SEC);
  long after = rss_kb(daemon.pid);
  printf("100,000 ClientConnected of distinct signatures: RSS %ld -> %ld kB (%+ld kB; bound "
         "+1024 kB)\n",
         before, after, after - before);
}

void
measure_hung_start(const std::string &quaylink, Services &services, Consumer &consumer)
{
  // Set before the daemon is started, so that its very first calls to the streaming service go
  // unanswered.
  streamer_hung = true;
  Subject daemon(quaylink);
  // One Declared only: wait_for_daemon() wants two, and the streaming service is hung while this
  // one is awaited. This wait also supplies the address for the calls below.
  consumer.wait_for("Declared");
  auto declared = Clock::now();
  DBusConnection *deaf = deaf_client();
  std::string large(1 << 20, 'x');
  // 120 calls that expect a reply stay below the 128 that the bus lets one connection wait for. A
  // larger number would measure the bus's refusals instead.
  for (int i = 0; i < 120; i++)
    send_get_state(deaf, consumer.sender, large.c_str(), false);
  dbus_connection_flush(deaf);
  int lost = 0;
  auto latencies = ptz_latencies(services, consumer, 100, &lost);
  printf("Streaming service hung at start-up, 120 GetState calls of 1 MB: PTZ declared at once, "
         "PTZ latency max %.0f us (p50 %.0f us), %d of 100 lost, %.1f s into the hang; peak RSS "
         "%ld kB\n",
         latencies.back(), latencies[latencies.size() / 2], lost, ms_since(declared) / 1000,
         status_kb(daemon.pid, "VmHWM:"));
  streamer_hung = false;
  dbus_connection_close(deaf);
  dbus_connection_unref(deaf);
}

void
measure_large_call(const std::string &quaylink, Consumer &consumer)
{
  Subject daemon(quaylink);
  consumer.wait_for_daemon();
  long before = rss_kb(daemon.pid);
  DBusConnection *deaf = deaf_client();
  // The bus's largest message by default is 32 MiB, header included.
  std::string large((32 << 20) - 4096, 'x');
  DBusMessage *call = dbus_message_new_method_call(consumer.sender.c_str(), "/com/trelvo/Events",
                                                   "com.trelvo.Events", "GetState");
  const char *text = large.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(deaf, call, WAIT_MS, &error);
  dbus_message_unref(call);
  // The error name shows who refused: InvalidArgs is what the daemon is expected to send, while a
  // message over the bus's limits or a timeout brings another error and ends the run. A normal
  // reply counts as a failure too, and then the error has no message.
  if (reply != nullptr || !dbus_error_has_name(&error, DBUS_ERROR_INVALID_ARGS))
    fail(std::string("the large call is not refused by quaylink: ") +
         (error.message != nullptr ? error.message : "answered"));
  dbus_error_free(&error);
  long peak = status_kb(daemon.pid, "VmHWM:");
  g_usleep(3 * G_USEC_PER_SEC);
  // The peak bound works out as 8192 + 65536 = 73728 kB.
  printf("One GetState of 32 MiB: RSS %ld kB before, peak %ld kB (bound %d kB: 8 MiB + twice "
         "32 MiB), %ld kB 3 s later (bound 8192 kB)\n",
         before, peak, 8 * 1024 + 2 * 32 * 1024, rss_kb(daemon.pid));
  dbus_connection_close(deaf);
  dbus_connection_unref(deaf);
}

// Bytes that OUT (non-blocking) has for reading now.
size_t
drain(int out)
{
  char buffer[4096];
  size_t total = 0;
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;)
    total += (size_t) n;
  return total;
}

void
measure_hammering(const std::string &quaylink, Consumer &consumer)
{
  Subject daemon(quaylink, true);
  fcntl(daemon.out, F_SETFL, O_NONBLOCK);
  consumer.wait_for_daemon();
  // Discards what was printed during start-up, so that only output from the calls below is
  // counted.
  drain(daemon.out);
  streamer_failing = true;
  size_t log = 0, asked = 0;
  auto start = Clock::now();
  while (ms_since(start) < 10000) {
    // Refills the window to 100 unanswered calls. The loop condition is the same as the test in
    // ask_state, so each pass sends one call and asked counts the calls really sent.
    for (; consumer.asked.size() < 100; asked++)
      consumer.ask_state("com.trelvo.LiveStream.Accessed", 100);
    // Waits for a signal name that isn't expected, so it normally runs its full 10 ms. Meanwhile
    // it removes answered serials and lets the services reply with their errors.
    consumer.arrives("None", 10);  // takes the answers
    // Emptying the pipe in each pass also keeps it from filling up, which would block the daemon
    // in its writes and distort the result.
    log += drain(daemon.out);
  }
  g_usleep(G_USEC_PER_SEC);
  log += drain(daemon.out);
  printf("GetState for 10 s against a failing streaming service: %zu calls answered, %zu bytes "
         "of log (bound 65536)\n",
         asked - consumer.asked.size(), log);
  streamer_failing = false;
}

void
measure_full_queue(const std::string &quaylink, Services &services, Consumer &consumer)
{
  // Sent before the daemon exists, to make the stored state 1 when it starts. The 7 sent later is
  // then a real change.
  services.driver_state(1);
  Subject daemon(quaylink);
  consumer.wait_for_daemon();
  pid_t pid = process_of(consumer.connection, consumer.sender);
  kill(pid, SIGSTOP);
  // 8,000,000 bytes in 5 calls from each of 4 clients make the 160 MB. The daemon is stopped and
  // reads nothing, so the messages have to wait in the bus.
  std::string large(8 * 1000 * 1000, 'x');
  for (int client = 0; client < 4; client++) {
    DBusConnection *deaf = deaf_client();
    for (int i = 0; i < 5; i++)
      send_get_state(deaf, consumer.sender, large.c_str(), true);
    dbus_connection_flush(deaf);
    dbus_connection_close(deaf);
    dbus_connection_unref(deaf);
  }
  // The signal is meant to be lost, but driver_state() has stored 7 already, so a Get made after
  // the daemon resumes still finds the new state.
  services.driver_state(7);  // refused by the bus for quaylink
  // This has to come before the end of the scope as well: SIGTERM stays pending while a process is
  // stopped, and the Subject's destructor would wait for an exit that doesn't happen.
  kill(pid, SIGCONT);
  auto resumed = Clock::now();
  // While the queue is full the bus refuses these calls too. The first one that gets an answer
  // therefore marks the point where the daemon has made room by reading, and the time of the PTZ
  // event counts from there.
  while (!answered(consumer))
    g_usleep(10000);
  double flood_end = ms_since(resumed);
  do
    consumer.wait_for("Event");
  while (consumer.declaration != "com.trelvo.PTZ.DriverState");
  printf("Bus queue for quaylink full (160 MB of no-reply calls), the one PTZ change refused: "
         "flood read %.0f ms after SIGCONT, last PTZ state out %.0f ms after that (bound 2000 "
         "ms)\n",
         flood_end, ms_since(resumed) - flood_end);
}

void
run_bounds(const std::string &quaylink, Services &services, Consumer &consumer)
{
  phase = "bounds: signatures";
  if (abuse_wanted("signatures"))
    measure_signatures(quaylink, services, consumer);
  phase = "bounds: hung start-up";
  if (abuse_wanted("start"))
    measure_hung_start(quaylink, services, consumer);
  phase = "bounds: 32 MiB call";
  if (abuse_wanted("large"))
    measure_large_call(quaylink, consumer);
  phase = "bounds: GetState against a failing service";
  if (abuse_wanted("hammer"))
    measure_hammering(quaylink, consumer);
  phase = "bounds: full queue";
  if (abuse_wanted("queue"))
    measure_full_queue(quaylink, services, consumer);
}

std::string
environment(const char *name)
{
  const char *value = g_getenv(name);
  if (value == nullptr)
    fail(std::string(name) + " is not set (run bench/daemon/run)");
  return value;
}

}  // namespace

int
main()
{
  // The three commands are read first, so a missing setting ends the run before the bus is
  // touched.
  const std::string quaylink = environment("QUAYLINK_COMMAND");
  const std::string relay = environment("RELAY_COMMAND");
  const std::string idle_floor = environment("IDLE_FLOOR_COMMAND");
  // Line buffering shows each result as it comes, even when the output goes to a file or pipe,
  // where it would otherwise be held back in blocks.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto count = [](const char *name, int fallback) {
    const char *value = g_getenv(name);
    return value != nullptr ? atoi(value) : fallback;
  };
  const int signals = count("BENCH_SIGNALS", 10000), rounds = count("BENCH_ROUNDS", 5),
            cycles = count("BENCH_CYCLES", 1000), ptz_signals = count("BENCH_PTZ_SIGNALS", 3000);
  // Both names are on the bus from here, before a measured program starts. The consumer keeps a
  // reference to this object and is destroyed first, being declared second.
  Services services;
  Consumer consumer(services);
  if (g_getenv("BENCH_ABUSE") != nullptr) {
    run_abuse(quaylink, services, consumer);
    run_bounds(quaylink, services, consumer);
    return 0;
  }

  printf("Latency from ClientConnected to Event (%d signals a round) and throughput\n", signals);
  std::vector<Timing> mine, floor;
  std::vector<PTZTimings> ptz;
  for (int round = 0; round < rounds; round++) {
    {
      // The inner scopes end one program before the other starts. Both send the same Event
      // signals, so running together they would satisfy each other's waits and share the
      // processor.
      Subject daemon(quaylink);
      consumer.wait_for_daemon();
      mine.push_back(measure_relay(services, consumer, signals, daemon.pid));
      if (ptz_signals > 0)  // BENCH_PTZ_SIGNALS=0 leaves it out
        ptz.push_back(measure_hung_peer(services, consumer, ptz_signals));
    }
    {
      Subject relay_floor(relay);
      // The relay is ready after one Declared, where quaylink is awaited for two and a GetState
      // answer.
      consumer.wait_for("Declared");
      floor.push_back(measure_relay(services, consumer, signals, relay_floor.pid));
    }
    printf("  round %d: quaylink p50 %.0f us p99 %.0f us %.0f events/s %.1f us CPU/event | relay "
           "floor p50 %.0f us p99 %.0f us %.0f events/s %.1f us CPU/event\n",
           round + 1, mine.back().p50_us, mine.back().p99_us, mine.back().events_per_s,
           mine.back().cpu_us_per_event, floor.back().p50_us, floor.back().p99_us,
           floor.back().events_per_s, floor.back().cpu_us_per_event);
  }
  // The median of each round's own ratio: the machine's speed changes for
  // seconds at a time, and a round's two measurements run back to back.
  auto ratio = [&](double Timing::*field) {
    std::vector<double> ratios;
    for (size_t i = 0; i < mine.size(); i++)
      ratios.push_back(mine[i].*field / floor[i].*field);
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
  };
  printf("  median of the rounds' ratios: p50 %.2f x floor, p99 %.2f x floor, throughput %.2f x "
         "floor, CPU per event %.2f x floor\n",
         ratio(&Timing::p50_us), ratio(&Timing::p99_us), ratio(&Timing::events_per_s),
         ratio(&Timing::cpu_us_per_event));

  if (!ptz.empty())
    report_hung_peer(ptz, ptz_signals);

  {
    Subject idle(idle_floor, true);
    // The line is the program's sign that it is ready; measured earlier, it could still be loading
    // and look smaller than it is.
    idle.wait_for_line();
    long floor_rss = rss_kb(idle.pid), floor_private = private_kb(idle.pid),
         floor_dirty = kilobytes(idle.pid, {"Private_Dirty"});
    // Started while the reference program is still running, so for both readings libraries that
    // they share may count as shared and not private.
    Subject daemon(quaylink);
    consumer.wait_for("Declared");
    consumer.wait_for("Declared");
    long rss = rss_kb(daemon.pid), own = private_kb(daemon.pid),
         dirty = kilobytes(daemon.pid, {"Private_Dirty"});
    printf("Idle memory: quaylink RSS %ld kB, private %ld kB, dirty %ld kB | floor RSS %ld kB, "
           "private %ld kB, dirty %ld kB | %.2f x, %.2f x and %.2f x floor\n",
           rss, own, dirty, floor_rss, floor_private, floor_dirty, (double) rss / floor_rss,
           (double) own / floor_private, (double) dirty / floor_dirty);

    int fds = open_fds(daemon.pid);
    // The dirty part is the daemon's own; clean pages of shared libraries
    // count as private only while no other process on the machine maps them.
    long at_start = own, after_warm_up = 0;
    long dirty_at_start = kilobytes(daemon.pid, {"Private_Dirty"});
    for (int cycle = 1; cycle <= cycles; cycle++) {
      services.set_present(false);
      // One signal for each of the two events. Waiting for both before the names return makes sure
      // that the daemon has gone through the whole departure, so a cycle can't be skipped by the
      // services coming back too soon.
      consumer.wait_for("Undeclared");
      consumer.wait_for("Undeclared");
      services.set_present(true);
      consumer.wait_for("Declared");
      consumer.wait_for("Declared");
      // Growth from here on is reported apart from the first cycles, in which caches and allocator
      // pools still fill. With fewer than 100 cycles the last one is taken instead.
      if (cycle == std::min(100, cycles))
        after_warm_up = private_kb(daemon.pid);
      if (g_getenv("BENCH_TRACE") != nullptr && cycle % 500 == 0)
        printf("  cycle %d: private %ld kB, heap %ld kB\n", cycle, private_kb(daemon.pid),
               kilobytes(daemon.pid, {"Anonymous"}));
    }
    // Read right after the last pair of Declared signals, so the services are present just as they
    // were at the first reading and the two sizes compare the same state.
    long after = private_kb(daemon.pid);
    printf("After %d leave-and-return cycles of both services: open fds %d -> %d, private %ld kB "
           "-> %ld kB (%+.1f %%; %+.1f %% from cycle 100 on; dirty %ld -> %ld kB)\n",
           cycles, fds, open_fds(daemon.pid), at_start, after,
           100.0 * (after - at_start) / at_start, 100.0 * (after - after_warm_up) / after_warm_up,
           dirty_at_start, kilobytes(daemon.pid, {"Private_Dirty"}));
  }
  return 0;
}
