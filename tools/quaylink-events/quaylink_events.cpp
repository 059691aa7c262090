// quaylink-events: watches the events interface on the system bus and prints
// each Declared, Event and Undeclared as one line, and the declarations whose
// producer left the bus; or asks for the state of one declaration. A tool for
// people debugging a device.
#include "event_values_text.h"

#include <cstdio>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char EVENTS_PATH[] = "/com/trelvo/Events";
constexpr char EVENTS_INTERFACE[] = "com.trelvo.Events";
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

void
print_line(const std::string &line)
{
  printf("%s %s\n", now_text().c_str(), line.c_str());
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
  Declarations declared;
};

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
  auto &declared = static_cast<Watch *>(data)->declared;
  const std::string from = sender != nullptr ? sender : "";
  gint32 id = 0;
  const gchar *declaration = nullptr;
  std::string name = member;
  if (name == "Declared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(issa{sv})"))) {
    const gchar *producer = nullptr;
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s&s@a{sv})", &id, &declaration, &producer, &values);
    std::string keys = event_values_text(values);
    print_line("Declared " + printable_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys) + " producer=\"" + printable_text(producer) +
               "\"");
    declared[from][id] = declaration;
  } else if (name == "Event" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isa{sv})"))) {
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s@a{sv})", &id, &declaration, &values);
    std::string keys = event_values_text(values);
    print_line("Event " + printable_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys));
  } else if (name == "Undeclared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
    g_variant_get(parameters, "(i&s)", &id, &declaration);
    print_line("Undeclared " + printable_text(declaration) + " id=" + std::to_string(id));
    forget(declared, from, id);
  }
}

// A connection that left the bus took its declarations with it.
void
on_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                 GVariant *parameters, gpointer data)
{
  auto &declared = static_cast<Watch *>(data)->declared;
  const gchar *name, *old_owner, *new_owner;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
    return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  auto found = declared.find(name);
  if (new_owner[0] != '\0' || found == declared.end())
    return;
  for (const auto &[id, declaration] : found->second)
    print_line("Gone " + printable_text(declaration.c_str()) + " id=" + std::to_string(id));
  declared.erase(found);
}

int
watch(GDBusConnection *bus)
{
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Watch state{{loop}, {}};
  guint events = g_dbus_connection_signal_subscribe(
      bus, nullptr, EVENTS_INTERFACE, nullptr, EVENTS_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_events_signal, &state, nullptr);
  // Every departure, watched from the start: a match for one producer, added
  // once it had declared, could come into force after it had left.
  guint departures = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &state, nullptr);
  // Once the bus answers a later call the match rules are in force.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  fprintf(stderr, "Watching %s on the system bus\n", EVENTS_INTERFACE);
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
    g_dbus_connection_call(bus, name.c_str(), EVENTS_PATH, EVENTS_INTERFACE, "GetState",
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
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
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

}  // namespace

int
main(int argc, char **argv)
{
  g_autofree gchar *declaration = nullptr;
  g_autofree gchar *destination = nullptr;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"get-state", 's', 0, G_OPTION_ARG_STRING, &declaration,
       "Print the current values of DECLARATION and exit", "DECLARATION"},
      {"dest", 'd', 0, G_OPTION_ARG_STRING, &destination,
       "With --get-state, ask only the connection with this bus name (default: every "
       "connection)",
       "NAME"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(context,
                               "Prints the events of the device's event system as they happen:\n"
                               "one line for each Declared, Event and Undeclared on the system bus.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 1) {
    fprintf(stderr, "%s\n", error != nullptr ? error->message : "Unexpected argument");
    return 2;
  }
  if (destination != nullptr && declaration == nullptr) {
    fprintf(stderr, "--dest needs --get-state\n");
    return 2;
  }
  if (version) {
    printf("quaylink-events %s\n", VERSION);
    return 0;
  }
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    fprintf(stderr, "Cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  // Say that the bus went away, rather than end by SIGTERM.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (declaration == nullptr)
    return watch(bus);
  std::vector<std::string> names;
  if (destination != nullptr)
    names.push_back(destination);
  else if (!list_connections(bus, &names))
    return 1;
  return query_state(bus, declaration, names, destination != nullptr);
}
