// quaylink-events: watches the events interface on the system bus and prints
// each Declared, Event and Undeclared as one line; or asks for the state of
// one declaration. A tool for people debugging a device.
#include "event_values_text.h"

#include <cstdio>
#include <gio/gio.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char EVENTS_PATH[] = "/com/trelvo/Events";
constexpr char EVENTS_INTERFACE[] = "com.trelvo.Events";
// quaylink holds a GetState for up to 24 s while it reads a slow service.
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

// The declarations seen declared and not yet withdrawn, by sender and id.
using Declarations = std::map<std::string, std::map<gint32, std::string>>;

struct Watch {
  Declarations declarations;
  GMainLoop *loop;
  int status;
};

void
on_signal(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
          const gchar *member, GVariant *parameters, gpointer data)
{
  auto *watch = static_cast<Watch *>(data);
  gint32 id = 0;
  const gchar *declaration = nullptr;
  std::string name = member;
  if (name == "Declared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(issa{sv})"))) {
    const gchar *producer = nullptr;
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s&s@a{sv})", &id, &declaration, &producer, &values);
    std::string keys = event_values_text(values);
    watch->declarations[sender][id] = escaped_text(declaration);
    print_line("Declared " + escaped_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys) + " producer=\"" + escaped_text(producer) + "\"");
  } else if (name == "Event" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isa{sv})"))) {
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s@a{sv})", &id, &declaration, &values);
    std::string keys = event_values_text(values);
    print_line("Event " + escaped_text(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys));
  } else if (name == "Undeclared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
    g_variant_get(parameters, "(i&s)", &id, &declaration);
    watch->declarations[sender].erase(id);
    print_line("Undeclared " + escaped_text(declaration) + " id=" + std::to_string(id));
  }
}

// A producer's connection that leaves the bus takes its declarations along
// without a word: say so for each one seen declared.
void
on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                      const gchar *, GVariant *parameters, gpointer data)
{
  auto *watch = static_cast<Watch *>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  auto gone = watch->declarations.find(name);
  if (new_owner[0] != '\0' || gone == watch->declarations.end())
    return;
  for (const auto &[id, declaration] : gone->second)
    print_line("Gone " + declaration + " id=" + std::to_string(id) + " (" + name +
               " left the bus)");
  watch->declarations.erase(gone);
}

void
on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
  auto *watch = static_cast<Watch *>(data);
  fprintf(stderr, "The system bus went away\n");
  watch->status = 1;
  g_main_loop_quit(watch->loop);
}

int
watch(GDBusConnection *bus)
{
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Watch watch = {{}, loop, 0};
  g_dbus_connection_signal_subscribe(bus, nullptr, EVENTS_INTERFACE, nullptr, EVENTS_PATH, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &watch, nullptr);
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                     "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &watch,
                                     nullptr);
  g_signal_connect(bus, "closed", G_CALLBACK(on_closed), &watch);
  // Once the bus answers a later call the match rules are in force.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  fprintf(stderr, "Watching %s on the system bus\n", EVENTS_INTERFACE);
  g_main_loop_run(loop);
  return watch.status;
}

// The answers to the GetState calls of one run, in the order asked.
struct Query {
  const gchar *declaration;
  std::vector<std::string> names;
  std::vector<std::string> answers;  // "" while waiting or when not answered
  std::vector<std::string> failures;
  guint waiting;
  GMainLoop *loop;
};

struct Asked {
  Query *query;
  size_t index;
};

void
state_answered(GObject *bus, GAsyncResult *result, gpointer data)
{
  auto *asked = static_cast<Asked *>(data);
  Query *query = asked->query;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_autoptr(GVariant) values = g_variant_get_child_value(reply, 0);
    query->answers[asked->index] = escaped_text(query->declaration) + " at " +
                                   query->names[asked->index] + ": " + event_values_text(values);
  } else {
    query->failures[asked->index] = error->message;
  }
  delete asked;
  if (--query->waiting == 0)
    g_main_loop_quit(query->loop);
}

// GetState of DECLARATION at each of NAMES at once, each waited for as
// long as quaylink may hold it; prints the answers in the order of NAMES.
// The number of answers.
int
print_states(GDBusConnection *bus, const gchar *declaration, const std::vector<std::string> &names)
{
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Query query = {declaration,          names, std::vector<std::string>(names.size()),
                 std::vector<std::string>(names.size()), (guint) names.size(), loop};
  for (size_t i = 0; i < names.size(); i++)
    g_dbus_connection_call(bus, names[i].c_str(), EVENTS_PATH, EVENTS_INTERFACE, "GetState",
                           g_variant_new("(s)", declaration), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr,
                           state_answered, new Asked{&query, i});
  if (!names.empty())
    g_main_loop_run(loop);
  int answered = 0;
  for (size_t i = 0; i < names.size(); i++) {
    if (query.answers[i].empty())
      continue;
    printf("%s\n", query.answers[i].c_str());
    answered++;
  }
  // With a single name, why it did not answer.
  if (names.size() == 1 && answered == 0)
    fprintf(stderr, "GetState of %s at %s failed: %s\n", escaped_text(declaration).c_str(),
            names[0].c_str(), query.failures[0].c_str());
  return answered;
}

// The unique names on the bus but this process's own: producers answer there.
gboolean
list_connections(GDBusConnection *bus, std::vector<std::string> *names)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr) {
    fprintf(stderr, "Cannot list the connections on the bus: %s\n", error->message);
    return FALSE;
  }
  g_autofree const gchar **list = nullptr;
  g_variant_get(reply, "(^a&s)", &list);
  const gchar *own = g_dbus_connection_get_unique_name(bus);
  for (const gchar **name = list; *name != nullptr; name++)
    if ((*name)[0] == ':' && g_strcmp0(*name, own) != 0)
      names->push_back(*name);
  return TRUE;
}

int
get_state(GDBusConnection *bus, const gchar *declaration, const gchar *destination)
{
  if (destination != nullptr)
    return print_states(bus, declaration, {destination}) > 0 ? 0 : 1;
  std::vector<std::string> names;
  if (!list_connections(bus, &names))
    return 1;
  if (print_states(bus, declaration, names) == 0) {
    fprintf(stderr, "No connection on the bus answers GetState for %s\n",
            escaped_text(declaration).c_str());
    return 1;
  }
  return 0;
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
  // A bus that goes away is reported, not a signal that ends the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (declaration == nullptr)
    return watch(bus);
  return get_state(bus, declaration, destination);
}
