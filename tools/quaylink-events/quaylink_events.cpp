// quaylink-events: watches the events interface on the system bus and prints
// each Declared, Event and Undeclared as one line with its sender, and the
// declarations whose producer left the bus; or asks for the state of one
// declaration. A tool for people debugging a device.
#include "event_values_text.h"

#include <cstdio>
#include <event_names.h>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

constexpr char BUS_NAME[] = "org.freedesktop.DBus";
constexpr char BUS_PATH[] = "/org/freedesktop/DBus";
// Longer than the daemon holds a GetState while it reads a hung service
// (some 25 s).
constexpr int CALL_TIMEOUT_MS = 30000;

std::string
now_text()
{
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree gchar *clock = g_date_time_format(now, "%H:%M:%S");
  char millis[16];
  snprintf(millis, sizeof millis, ".%03d", g_date_time_get_microsecond(now) / 1000);
  return std::string(clock) + millis;
}

// The time, who sent it, then LINE.
void
print_line(const std::string &sender, const std::string &line)
{
  printf("%s %s %s\n", now_text().c_str(), sender.c_str(), line.c_str());
  fflush(stdout);
}

// A run of the main loop and the status the program ends with.
struct Session {
  GMainLoop *loop;
  int status = 0;
};

void
on_bus_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
  auto *session = static_cast<Session *>(data);
  fprintf(stderr, "The system bus went away\n");
  session->status = 1;
  g_main_loop_quit(session->loop);
}

// Runs SESSION's loop until it is quit or the bus goes away.
int
run_session(GDBusConnection *bus, Session *session)
{
  gulong handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), session);
  g_main_loop_run(session->loop);
  g_signal_handler_disconnect(bus, handler);
  return session->status;
}

// The declarations seen declared and not undeclared, by sender and id.
using Declarations = std::map<std::string, std::map<gint32, std::string>>;

struct Watch : Session {
  GDBusConnection *bus;
  bool verbose;  // print each sender's Unix user
  std::optional<uid_t> from;  // print only the events of senders that run as this user
  Declarations declared;
  // The Unix users of the senders seen, as the bus told them, until they leave.
  std::map<std::string, uid_t> users;
};

// The Unix user that SENDER runs as, as the bus says; nothing when the bus
// cannot say (SENDER left before it was asked).
std::optional<uid_t>
sender_user(Watch &watch, const std::string &sender)
{
  if (auto known = watch.users.find(sender); known != watch.users.end())
    return known->second;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      watch.bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixUser",
      g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, nullptr);
  if (reply == nullptr)
    return std::nullopt;
  guint32 uid;
  g_variant_get(reply, "(u)", &uid);
  watch.users[sender] = uid;
  return uid;
}

// A user's name, its number when it has none, "?" when unknown.
std::string
user_text(std::optional<uid_t> uid)
{
  if (!uid)
    return "?";
  struct passwd *entry = getpwuid(*uid);
  return entry != nullptr ? printable_text(entry->pw_name) : std::to_string(*uid);
}

// Whether the events of SENDER are printed.
bool
wanted(Watch &watch, const std::string &sender)
{
  return !watch.from || sender_user(watch, sender) == watch.from;
}

// SENDER as printed before its lines: its unique name (which the bus makes
// and checks), and with -v "user=" and its Unix user.
std::string
sender_text(Watch &watch, const std::string &sender)
{
  if (!watch.verbose)
    return sender;
  return sender + " user=" + user_text(sender_user(watch, sender));
}

void
forget(Declarations &declared, const std::string &sender, gint32 id)
{
  auto found = declared.find(sender);
  if (found == declared.end())
    return;
  found->second.erase(id);
  if (found->second.empty())
    declared.erase(found);
}

void
on_events_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                 const gchar *member, GVariant *parameters, gpointer data)
{
  auto &watch = *static_cast<Watch *>(data);
  auto &declared = watch.declared;
  const std::string from = sender != nullptr ? sender : "";
  if (!wanted(watch, from))
    return;
  const std::string who = sender_text(watch, from);
  gint32 id = 0;
  const gchar *declaration = nullptr;
  std::string name = member;
  if (name == EVENT_SIGNAL_DECLARED &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(issa{sv})"))) {
    const gchar *producer = nullptr;
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s&s@a{sv})", &id, &declaration, &producer, &values);
    std::string keys = event_values_text(values);
    print_line(who, "Declared " + printable_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys) + " producer=\"" + printable_text(producer) +
               "\"");
    declared[from][id] = declaration;
  } else if (name == EVENT_SIGNAL_EVENT &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isa{sv})"))) {
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s@a{sv})", &id, &declaration, &values);
    std::string keys = event_values_text(values);
    print_line(who, "Event " + printable_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys));
  } else if (name == EVENT_SIGNAL_UNDECLARED &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
    g_variant_get(parameters, "(i&s)", &id, &declaration);
    print_line(who, "Undeclared " + printable_text(declaration) + " id=" + std::to_string(id));
    forget(declared, from, id);
  }
}

// A connection that left the bus took its declarations with it.
void
on_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant *parameters, gpointer data)
{
  auto &watch = *static_cast<Watch *>(data);
  const gchar *name, *old_owner, *new_owner;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
    return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner[0] != '\0')
    return;
  if (auto found = watch.declared.find(name); found != watch.declared.end()) {
    const std::string who = sender_text(watch, name);
    for (const auto &[id, declaration] : found->second)
      print_line(who, "Gone " + printable_text(declaration.c_str()) + " id=" + std::to_string(id));
    watch.declared.erase(found);
  }
  watch.users.erase(name);
}

// Watches the events of the senders that run as FROM (of every sender
// without it).
int
watch(GDBusConnection *bus, bool verbose, std::optional<uid_t> from)
{
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Watch state{{loop}, bus, verbose, from, {}, {}};
  guint events = g_dbus_connection_signal_subscribe(
      bus, nullptr, EVENT_INTERFACE, nullptr, EVENT_OBJECT_PATH, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_events_signal, &state, nullptr);
  // Every departure, watched from the start: a match for one producer, added
  // once it had declared, could come into force after it had left.
  guint departures = g_dbus_connection_signal_subscribe(
      bus, BUS_NAME, BUS_NAME, "NameOwnerChanged", BUS_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_owner_changed, &state, nullptr);
  // Once the bus answers a later call the match rules are in force.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, nullptr);
  fprintf(stderr, "Watching %s on the system bus\n", EVENT_INTERFACE);
  int status = run_session(bus, &state);
  g_dbus_connection_signal_unsubscribe(bus, departures);
  g_dbus_connection_signal_unsubscribe(bus, events);
  return status;
}

// GetState of one declaration at some connections, all asked at once.
struct Query : Session {
  const gchar *declaration;
  bool loud;  // say why a connection did not answer
  size_t pending = 0;
  int answered = 0;
};

// One connection asked.
struct Asked {
  Query *query;
  std::string name;
};

void
on_state(GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Asked> asked(static_cast<Asked *>(data));
  Query *query = asked->query;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_autoptr(GVariant) values = g_variant_get_child_value(reply, 0);
    printf("%s at %s: %s\n", query->declaration, asked->name.c_str(),
           event_values_text(values).c_str());
    query->answered++;
  } else if (query->loud) {
    fprintf(stderr, "GetState of %s at %s failed: %s\n", query->declaration,
            asked->name.c_str(), printable_text(error->message).c_str());
  }
  if (--query->pending == 0)
    g_main_loop_quit(query->loop);
}

// Prints the answer of each of NAMES that answers GetState of DECLARATION.
int
query_state(GDBusConnection *bus, const gchar *declaration, const std::vector<std::string> &names,
            bool loud)
{
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Query query{{loop}, declaration, loud};
  for (const auto &name : names) {
    g_dbus_connection_call(bus, name.c_str(), EVENT_OBJECT_PATH, EVENT_INTERFACE,
                           EVENT_METHOD_GET_STATE,
                           g_variant_new("(s)", declaration), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, on_state,
                           new Asked{&query, name});
    query.pending++;
  }
  if (query.pending > 0 && run_session(bus, &query) != 0)
    return 1;
  if (query.answered > 0)
    return 0;
  if (!loud)
    fprintf(stderr, "No connection on the bus answers GetState for %s\n", declaration);
  return 1;
}

// The unique names on the bus but this program's own, in NAMES.
bool
list_connections(GDBusConnection *bus, std::vector<std::string> *names)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, BUS_NAME, BUS_PATH, BUS_NAME, "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr) {
    fprintf(stderr, "Cannot list the connections on the bus: %s\n", error->message);
    return false;
  }
  g_autofree const gchar **list = nullptr;
  g_variant_get(reply, "(^a&s)", &list);
  const gchar *own = g_dbus_connection_get_unique_name(bus);
  for (const gchar **name = list; *name != nullptr; name++)
    if ((*name)[0] == ':' && g_strcmp0(*name, own) != 0)
      names->push_back(*name);
  return true;
}

// USER as a uid: a number, or a name in the user database.
std::optional<uid_t>
user_id(const char *user)
{
  guint64 number;
  if (g_ascii_string_to_unsigned(user, 10, 0, G_MAXUINT32 - 1, &number, nullptr))
    return static_cast<uid_t>(number);
  struct passwd *entry = getpwnam(user);
  if (entry == nullptr)
    return std::nullopt;
  return entry->pw_uid;
}

// The command line; its strings are GOptionContext's to set and ours to free.
struct Options {
  gchar *declaration = nullptr;
  gchar *destination = nullptr;
  gchar *from = nullptr;
  gboolean verbose = FALSE;
  gboolean version = FALSE;
  std::optional<uid_t> from_uid;

  Options() = default;
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  ~Options()
  {
    g_free(declaration);
    g_free(destination);
    g_free(from);
  }
};

// The usage error in OPTIONS, or nullptr.
const char *
usage_error(const Options &options)
{
  if (options.destination != nullptr && options.declaration == nullptr)
    return "--dest needs --get-state";
  if (options.declaration != nullptr && (options.from != nullptr || options.verbose))
    return "--from and --verbose are for watching, not for --get-state";
  return nullptr;
}

// Fills OPTIONS from the command line; false after saying what is wrong.
bool
parse_options(int argc, char **argv, Options *options)
{
  const GOptionEntry entries[] = {
      {"get-state", 's', 0, G_OPTION_ARG_STRING, &options->declaration,
       "Print the current values of DECLARATION and exit", "DECLARATION"},
      {"dest", 'd', 0, G_OPTION_ARG_STRING, &options->destination,
       "With --get-state, ask only the connection with this bus name (default: every "
       "connection)",
       "NAME"},
      {"from", 0, 0, G_OPTION_ARG_STRING, &options->from,
       "Print only the events of senders that run as USER (a name or a uid)", "USER"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &options->verbose,
       "Print the Unix user of each event's sender too", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &options->version, "Print the version and exit",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "Prints the events of the device's event system as they happen:\n"
                               "one line for each Declared, Event and Undeclared on the system "
                               "bus, with its sender.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 1) {
    fprintf(stderr, "%s\n", error != nullptr ? error->message : "Unexpected argument");
    return false;
  }
  if (const char *wrong = usage_error(*options)) {
    fprintf(stderr, "%s\n", wrong);
    return false;
  }
  if (options->from != nullptr && !(options->from_uid = user_id(options->from))) {
    fprintf(stderr, "No such user: %s\n", printable_text(options->from).c_str());
    return false;
  }
  return true;
}

}  // namespace

int
main(int argc, char **argv)
{
  Options options;
  if (!parse_options(argc, argv, &options))
    return 2;
  if (options.version) {
    printf("quaylink-events %s\n", VERSION);
    return 0;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    fprintf(stderr, "Cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  // Say that the bus went away, rather than end by SIGTERM.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (options.declaration == nullptr)
    return watch(bus, options.verbose, options.from_uid);
  std::vector<std::string> names;
  if (options.destination != nullptr)
    names.push_back(options.destination);
  else if (!list_connections(bus, &names))
    return 1;
  return query_state(bus, options.declaration, names, options.destination != nullptr);
}
