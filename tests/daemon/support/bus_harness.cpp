/*
 * Runs programs, a private bus and mocked services beside the test, with GLib's default main
 * context carrying their results back. Output, exit statuses, signals and datagrams arrive as
 * callbacks that store into state held by the objects here, and wait_until iterates the context
 * until a condition on that state holds. The state therefore stands still while nobody runs the
 * loop. Process is the base: PrivateBus runs the bus daemon in one, and MockService runs a mock in
 * another and controls it over the bus's connection. A bus must outlive the mocks and recorders
 * that use it.
 */
#include "bus_harness.h"

#include <optional>

#include <cerrno>
#include <csignal>
#include <glib-unix.h>
#include <map>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

gboolean
wake_up(gpointer flag)
{
  *static_cast<bool *>(flag) = true;
  return G_SOURCE_REMOVE;
}

std::string
host_file(const char *path)
{
  return exists(path) ? read_file(path) : "";
}

// Keeps an appended entry from joining the last line of a file that lacks a final newline. Empty
// text stays empty, so no blank first line appears.
std::string
with_line_end(std::string text)
{
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  return text;
}

// Appends what arrives on FD to STREAM until the end of file.
guint
collect(int fd, std::shared_ptr<Process::Stream> stream)
{
  // The watch holds its own shared_ptr to the stream, freed by the destroy notification, so the
  // callback does not depend on the Process object.
  return g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto &stream = **static_cast<std::shared_ptr<Process::Stream> *>(data);
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // One read per wake-up: after a hang-up the remaining data still comes out in pieces of up
        // to 4096 bytes, and only then does read return 0.
        if (n > 0) {
          stream.text.append(buffer, n);
          return G_SOURCE_CONTINUE;
        }
        // End of file or a read error. The watch closes FD itself, and wait_exit looks at the open
        // flag to know that the output is complete.
        close(fd);
        stream.open = false;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Process::Stream>(std::move(stream)),
      [](gpointer data) { delete static_cast<std::shared_ptr<Process::Stream> *>(data); });
}

struct MockTemplate {
  const char *bus_name;
  const char *main_object;
};

// The key is also the base name of the template's .py file, and the bus name here must be the one
// which that template claims.
const std::map<std::string, MockTemplate> MOCK_TEMPLATES = {
    {"streamer", {"com.trelvo.Streamer", "/com/trelvo/Streamer"}},
    {"ptz_coordinator", {"com.trelvo.PTZ.Coordinator", "/com/trelvo/PTZ/Coordinator/1"}},
};

}  // namespace

bool
wait_until(const std::function<bool()> &done, int timeout_ms)
{
  bool expired = false;
  guint timer = g_timeout_add(timeout_ms, wake_up, &expired);
  // DONE is tested before each blocking iteration, so a condition that already holds returns at
  // once. The timer is a source of the same context and wakes the iteration when nothing else
  // happens.
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has already removed itself through wake_up, and GLib complains about
  // removing an unknown id.
  if (!expired)
    g_source_remove(timer);
  // Asked once more, because the iteration in which the timer fired may also have fulfilled DONE.
  // DONE must therefore bear repeated calls.
  return done();
}

bool
wait_while_progressing(const std::function<bool()> &done, const std::function<size_t()> &progress,
                       int quiet_ms)
{
  size_t before = 0;
  // Each round takes a fresh count and grants the full QUIET_MS again. With 20000 ms, a count that
  // goes from 3 to 4 after 15 s starts a new round of 20 s from 4; a round without any change ends
  // the loop.
  do
    before = progress();
  while (!done() && wait_until([&] { return done() || progress() != before; }, quiet_ms));
  return done();
}

void
add_quaylink_identity(const EtcOverlay &etc, bool with_user, bool with_group)
{
  const std::string id = std::to_string(QUAYLINK_ID);
  std::string passwd = with_line_end(host_file("/etc/passwd"));
  std::string group = with_line_end(host_file("/etc/group"));
  // The entry names 4711 as the primary group even when WITH_GROUP is false; no group entry is
  // then added for that id.
  if (with_user)
    passwd += "quaylink:x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
  if (with_group)
    group += "quaylink:x:" + id + ":\ncamera:x:" + std::to_string(CAMERA_GROUP_ID) + ":quaylink\n";
  etc.write("passwd", passwd);
  etc.write("group", group);
}

std::vector<std::string>
in_overlay(const EtcOverlay &etc, const std::vector<std::string> &argv)
{
  std::vector<std::string> full = {TESTBED_DIR "/with-etc-overlay", etc.scratch()};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string
quaylink_binary()
{
  return QUAYLINK_BIN;
}

std::string
quaylink_events_binary()
{
  return QUAYLINK_EVENTS_BIN;
}

Process::Process(const std::vector<std::string> &argv,
                 const std::vector<std::string> &extra_environment)
{
  // The pointers borrow ARGV's strings, which live until the spawn call has returned. The vector
  // has to end with a null pointer.
  std::vector<gchar *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  gchar **environment = g_get_environ();
  for (const auto &entry : extra_environment) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c". An entry replaces an inherited variable
    // of the same name.
    auto equals = entry.find('=');
    environment = g_environ_setenv(environment, entry.substr(0, equals).c_str(),
                                   entry.substr(equals + 1).c_str(), TRUE);
  }
  int out_fd = -1, err_fd = -1;
  g_autoptr(GError) error = nullptr;
  gboolean spawned = g_spawn_async_with_pipes(
      nullptr, args.data(), environment,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      // A test that crashes must not leave its bus and services running.
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &pid_,
      nullptr, &out_fd, &err_fd, &error);
  g_strfreev(environment);
  if (!spawned)
    throw std::runtime_error(error->message);
  sources_.push_back(collect(out_fd, out_));
  sources_.push_back(collect(err_fd, err_));
  // The watch reaps the child, which G_SPAWN_DO_NOT_REAP_CHILD leaves to it, and replaces RUNNING:
  // exit(3) gives 3, an end by a signal gives -1.
  sources_.push_back(g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid_,
      [](GPid pid, gint status, gpointer data) {
        *static_cast<std::shared_ptr<int> *>(data)->get() =
            WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        g_spawn_close_pid(pid);
      },
      new std::shared_ptr<int>(status_),
      [](gpointer data) { delete static_cast<std::shared_ptr<int> *>(data); }));
}

Process::~Process()
{
  if (running())
    stop();
  // Sources that have finished are no longer in the context, so each id is looked up first. One
  // can still be there after the program's end, when a descendant holds a pipe open.
  for (guint source : sources_)
    if (GSource *found = g_main_context_find_source_by_id(nullptr, source))
      g_source_destroy(found);
}

bool
Process::wait_for_output(const std::string &text, int timeout_ms)
{
  // Searches everything collected since the start, so text printed before this call counts too.
  return wait_until([&] { return out_->text.find(text) != std::string::npos; }, timeout_ms);
}

bool
Process::wait_for_error(const std::string &text, int timeout_ms)
{
  return wait_until([&] { return err_->text.find(text) != std::string::npos; }, timeout_ms);
}

// Waits for the exit status and for the end of both streams. If a descendant keeps a pipe open,
// the status is returned after the full time-out; -2 is kept for a program that is itself still
// running.
int
Process::wait_exit(int timeout_ms)
{
  // Take what was written just before the end too.
  if (!wait_until([&] { return !running() && !out_->open && !err_->open; }, timeout_ms))
    return running() ? -2 : *status_;
  return *status_;
}

void
Process::stop(int sig)
{
  // Once the status is in, the child has been reaped and its pid may belong to another process, so
  // no signal may be sent.
  if (!running())
    return;
  kill(pid_, sig);
  // SIG gets wait_exit's default time-out to take effect, then SIGKILL follows.
  if (wait_exit() == -2) {
    kill(pid_, SIGKILL);
    wait_exit();
  }
}

SignalRecorder::SignalRecorder(GDBusConnection *connection,
                               const std::vector<std::string> &interfaces)
    : connection_(connection)
{
  // The callbacks hold a bare pointer to this recorder, so it must stay at its address. They run
  // from the main loop, so signals are recorded only while something iterates it.
  for (const auto &interface : interfaces)
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection, nullptr, interface.c_str(), nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *sender, const gchar *path, const gchar *interface,
           const gchar *member, GVariant *parameters, gpointer data) {
          static_cast<SignalRecorder *>(data)->signals_.push_back(
              {sender != nullptr ? sender : "", path, interface, member,
               g_variant_ref(parameters)});
        },
        this, nullptr));
  // The bus has handled the match rules once it answered a later call.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, WAIT_MS, nullptr, nullptr);
}

SignalRecorder::~SignalRecorder()
{
  // Unsubscribing comes first, so that no callback adds to a recorder that is being emptied.
  for (guint id : subscriptions_)
    g_dbus_connection_signal_unsubscribe(connection_, id);
  clear();
}

// The pointers lead into signals_ and are void once another signal is recorded or entries are
// removed. Use them before running the main loop again.
std::vector<const Signal *>
SignalRecorder::with_member(const std::string &member) const
{
  std::vector<const Signal *> found;
  for (const auto &signal : signals_)
    if (member.empty() || signal.member == member)
      found.push_back(&signal);
  return found;
}

const Signal *
SignalRecorder::wait_for(const std::string &member, size_t count, int timeout_ms)
{
  if (!wait_until([&] { return with_member(member).size() >= count; }, timeout_ms))
    return nullptr;
  // COUNT starts at 1 and counts from the last clear(): with three matches recorded, a COUNT of 2
  // returns the second. The pointer is as short-lived as those of with_member.
  return with_member(member)[count - 1];
}

std::vector<std::string>
SignalRecorder::members() const
{
  std::vector<std::string> names;
  for (const auto &signal : signals_)
    names.push_back(signal.member);
  return names;
}

void
SignalRecorder::clear()
{
  for (auto &signal : signals_)
    g_variant_unref(signal.parameters);
  signals_.clear();
}

void
SignalRecorder::remove_if(const std::function<bool(const Signal &)> &unwanted)
{
  std::vector<Signal> kept;
  // A kept entry's reference moves along with its copied pointer, so only the dropped entries are
  // released.
  for (auto &signal : signals_)
    if (unwanted(signal))
      g_variant_unref(signal.parameters);
    else
      kept.push_back(signal);
  signals_ = std::move(kept);
}

PrivateBus::PrivateBus()
{
  // Lets processes with other user ids reach the socket inside the directory.
  chmod(socket_dir_.path().c_str(), 0755);
  add_quaylink_identity(etc_);
  daemon_ = std::make_unique<Process>(
      in_overlay(etc_, {TESTBED_DIR "/private-bus", socket_dir_ / "bus"}));
  // The first line of output is the bus address. Waiting for its newline makes sure that the line
  // is complete before it is cut out.
  if (!daemon_->wait_for_output("\n"))
    throw std::runtime_error("the test bus did not start: " + daemon_->err());
  address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
  connection_ = new_connection();
}

PrivateBus::~PrivateBus()
{
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  daemon_->stop();
}

// Each call makes a separate connection with its own unique name, and the caller owns the
// reference. The message-bus flag makes GDBus send the Hello call that a bus demands first.
GDBusConnection *
PrivateBus::new_connection() const
{
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    throw std::runtime_error(error->message);
  return connection;
}

pid_t
PrivateBus::process_of(const std::string &unique_name) const
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", unique_name.c_str()),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, WAIT_MS, nullptr, nullptr);
  // The name may have left the bus since it was reported, so a failed call is an ordinary result:
  // -1 matches no process.
  if (reply == nullptr)
    return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  return (pid_t) pid;
}

std::optional<std::string>
PrivateBus::wait_for_owner(const std::string &name,
                           const std::function<bool(const std::string &)> &wanted,
                           int timeout_ms) const
{
  std::optional<std::string> owner;  // unknown until the watch reports; "" for none
  // The watch reports the present state first and later changes after it, so an owner that is
  // already there is seen as well.
  guint watch = g_bus_watch_name_on_connection(
      connection_, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *unique, gpointer owner) {
        *static_cast<std::optional<std::string> *>(owner) = unique;
      },
      [](GDBusConnection *, const gchar *, gpointer owner) {
        *static_cast<std::optional<std::string> *>(owner) = "";
      },
      &owner, nullptr);
  // Nothing is decided before the first report; otherwise a wait for absence would succeed before
  // the bus had been asked.
  bool settled = wait_until([&] { return owner && wanted(*owner); }, timeout_ms);
  // The handlers write to the local OWNER, so the watch must end before this function returns.
  g_bus_unwatch_name(watch);
  return settled ? owner : std::nullopt;
}

bool
PrivateBus::wait_for_owner(const std::string &name, bool present, int timeout_ms) const
{
  // With PRESENT true, ":1.5" gives false != true and is accepted, while "" gives true != true and
  // is not; with PRESENT false it is the other way round.
  auto wanted = [&](const std::string &owner) { return owner.empty() != present; };
  return wait_for_owner(name, wanted, timeout_ms).has_value();
}

GVariant *
call(GDBusConnection *connection, const std::string &destination, const std::string &path,
     const std::string &interface, const std::string &method, GVariant *parameters,
     GError **error, int timeout_ms)
{
  struct Outcome {
    bool done = false;
    GVariant *reply = nullptr;
    GError *error = nullptr;
  } outcome;
  g_dbus_connection_call(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *outcome = static_cast<Outcome *>(data);
        outcome->reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &outcome->error);
        outcome->done = true;
      },
      &outcome);
  // OUTCOME is on the stack and the callback writes to it, so the wait lasts 5 s longer than the
  // call's time-out. TIMEOUT_MS must be a real number of milliseconds, not -1 for the library's
  // default.
  wait_until([&] { return outcome.done; }, timeout_ms + 5000);
  if (outcome.error != nullptr)
    g_propagate_error(error, outcome.error);
  return outcome.reply;
}

MockService::MockService(const PrivateBus &bus, const std::string &template_name,
                         const std::string &parameters_json)
    : bus_(bus)
{
  const MockTemplate &found = MOCK_TEMPLATES.at(template_name);
  bus_name_ = found.bus_name;
  main_object_ = found.main_object;
  std::string template_path = TESTBED_DIR "/mocks/" + template_name + ".py";
  process_ = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/python3", "-m", "dbusmock", "--template", template_path, "--parameters",
      parameters_json, "--logfile", log_dir_ / "mock.log"});
  // A mock that replaces another owner of the name has started once the
  // bus has handed the name to it.
  auto ours = [&](const std::string &unique) {
    // Comparing pids works because the interpreter is spawned directly: the spawned process is the
    // one that connects to the bus.
    return !unique.empty() && bus_.process_of(unique) == process_->pid();
  };
  std::optional<std::string> owner = bus_.wait_for_owner(bus_name_, ours);
  if (!owner)
    throw std::runtime_error("mock " + template_name + " did not start: " + process_->err());
  // Later calls go to this unique name, so they reach this mock even if another one takes over the
  // well-known name.
  unique_name_ = *owner;
}

MockService::~MockService()
{
  stop();
}

void
MockService::stop()
{
  if (!process_->running())
    return;
  process_->stop();
  // The end of the process and the release of its name are separate events. Waiting for the second
  // lets the caller rely on the name being free.
  bus_.wait_for_owner(bus_name_, false);
}

namespace {

// Blocks without running the default main context, so it suits services in other processes, like
// the mocks; call() is for those in this one. Failure throws, so the returned reply, owned by the
// caller, is not null.
GVariant *
call_sync(GDBusConnection *connection, const std::string &destination, const std::string &path,
          const std::string &interface, const std::string &method, GVariant *parameters)
{
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      connection, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, WAIT_MS, nullptr, &error);
  if (reply == nullptr)
    throw std::runtime_error("mock " + method + ": " + error->message);
  return reply;
}

}  // namespace

GVariant *
MockService::mock_call(const std::string &method, GVariant *parameters, const std::string &object)
{
  return call_sync(bus_.connection(), unique_name_, object.empty() ? main_object_ : object,
                   "org.freedesktop.DBus.Mock", method, parameters);
}

void
MockService::call(const std::string &interface, const std::string &method, GVariant *parameters)
{
  g_variant_unref(call_sync(bus_.connection(), unique_name_, main_object_, interface, method,
                            parameters));
}

void
MockService::emit(const std::string &interface, const std::string &name,
                  const std::string &signature, GVariant *arguments, const std::string &object)
{
  // "@av" takes ARGUMENTS as a finished array of variants and consumes a floating reference.
  // SIGNATURE must describe the contents: "ii" goes with two int32 variants.
  g_autoptr(GVariant) reply = mock_call(
      "EmitSignal",
      g_variant_new("(sss@av)", interface.c_str(), name.c_str(), signature.c_str(), arguments),
      object);
}

std::vector<std::string>
MockService::calls(const std::string &object)
{
  g_autoptr(GVariant) reply = mock_call("GetCalls", nullptr, object);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(a(tsav))", &iter);
  std::vector<std::string> names;
  guint64 stamp;
  const gchar *name;
  GVariantIter *arguments;
  // "&s" borrows the name from REPLY, so it is copied into the result. The arguments iterator is
  // newly allocated for each record and has to be freed in each round.
  while (g_variant_iter_next(iter, "(t&sav)", &stamp, &name, &arguments)) {
    names.emplace_back(name);
    g_variant_iter_free(arguments);
  }
  return names;
}

LogCapture::LogCapture()
{
  previous_ = g_log_set_default_handler(
      [](const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer data) {
        // The mask strips flags such as G_LOG_FLAG_FATAL, so that texts() can compare levels with
        // ==.
        static_cast<LogCapture *>(data)->messages.push_back(
            {domain != nullptr ? domain : "", GLogLevelFlags(level & G_LOG_LEVEL_MASK), text});
      },
      this);
}

LogCapture::~LogCapture()
{
  // GLib handed back only the previous function, not its data, so it is restored with null data.
  // For that reason captures must not be nested.
  g_log_set_default_handler(previous_, nullptr);
}

std::vector<std::string>
LogCapture::texts(GLogLevelFlags level) const
{
  std::vector<std::string> found;
  for (const auto &message : messages)
    if (message.level == level)
      found.push_back(message.text);
  return found;
}

DatagramSocket::DatagramSocket()
{
  chmod(dir_.path().c_str(), 0755);
  std::string path = this->path();
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, to leave room for the final zero: 108 bytes on Linux hold a path
  // of 107. copy() adds no zero; it comes from the cleared structure.
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  path.copy(address.sun_path, path.size());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0)
    throw std::runtime_error("cannot bind " + path);
  chmod(path.c_str(), 0666);  // the daemon writes as "quaylink"
  source_ = g_unix_fd_add(
      fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[8192];
        // Each recv takes one whole datagram, so one entry is one message; what exceeds 8192 bytes
        // is cut off, and empty datagrams are dropped.
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
          static_cast<std::vector<std::string> *>(data)->emplace_back(buffer, n);
        return G_SOURCE_CONTINUE;
      },
      messages_.get());
}

DatagramSocket::~DatagramSocket()
{
  // The source goes before the descriptor is closed, or the loop would poll a closed or reused
  // number.
  g_source_remove(source_);
  close(fd_);
}

std::string
DatagramSocket::wait_for(const std::string &text, int timeout_ms)
{
  std::string found;
  // Looks through all messages from the oldest on, so one that came before this call is found at
  // once.
  wait_until(
      [&] {
        for (const auto &message : *messages_)
          if (message.find(text) != std::string::npos) {
            found = message;
            return true;
          }
        return false;
      },
      timeout_ms);
  return found;
}

std::vector<std::string>
with_dev_log(const DatagramSocket &syslog)
{
  return with_dev_log(syslog.dir());
}

std::vector<std::string>
with_dev_log(const std::string &dir)
{
  return {TEST_DAEMON_SUPPORT_DIR "/with-dev-log", dir};
}

std::vector<std::string>
in_user_namespace(const std::string &uid_map, const std::string &gid_map)
{
  return {TEST_DAEMON_SUPPORT_DIR "/in-user-namespace", uid_map, gid_map};
}

bool
end_process(pid_t pid, int timeout_ms)
{
  // The system call itself: the armhf cross toolchain's <sys/pidfd.h> (glibc
  // 2.36-8) declares pidfd_open without C linkage.
  int fd = (int) syscall(SYS_pidfd_open, pid, 0);
  // ESRCH means that the process had already ended, which counts as success; any other error does
  // not.
  if (fd < 0)
    return errno == ESRCH;
  bool gone = false;
  // A pidfd becomes readable when its process ends, which also works for a process that is not our
  // child and cannot be waited for with waitpid.
  guint source = g_unix_fd_add(
      fd, G_IO_IN,
      [](gint, GIOCondition, gpointer gone) -> gboolean {
        *static_cast<bool *>(gone) = true;
        return G_SOURCE_REMOVE;
      },
      &gone);
  kill(pid, SIGTERM);
  // True is returned only if SIGTERM was enough in time. After SIGKILL the result stays false, and
  // the source is removed because it points to the local flag.
  if (!wait_until([&] { return gone; }, timeout_ms)) {
    g_source_remove(source);
    kill(pid, SIGKILL);
  }
  close(fd);
  return gone;
}

}  // namespace harness
