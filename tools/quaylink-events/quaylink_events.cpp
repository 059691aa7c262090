// quaylink-events: watches the events interface on the system bus and prints
// each Declared, Event and Undeclared as one line; or asks for the state of
// one declaration. A tool for people debugging a device.
#include "event_values_text.h"

#include <cstdio>
#include <gio/gio.h>
#include <string>
#include <vector>

namespace {

constexpr char EVENTS_PATH[] = "/com/trelvo/Events";
constexpr char EVENTS_INTERFACE[] = "com.trelvo.Events";
constexpr int CALL_TIMEOUT_MS = 5000;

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

void
on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
          GVariant *parameters, gpointer)
{
  gint32 id = 0;
  const gchar *declaration = nullptr;
  std::string name = member;
  if (name == "Declared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(issa{sv})"))) {
    const gchar *producer = nullptr;
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s&s@a{sv})", &id, &declaration, &producer, &values);
    g_autofree gchar *quoted = g_strescape(producer, nullptr);
    std::string keys = event_values_text(values);
    print_line("Declared " + std::string(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys) + " producer=\"" + quoted + "\"");
  } else if (name == "Event" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(isa{sv})"))) {
    g_autoptr(GVariant) values = nullptr;
    g_variant_get(parameters, "(i&s@a{sv})", &id, &declaration, &values);
    std::string keys = event_values_text(values);
    print_line("Event " + std::string(declaration) + " id=" + std::to_string(id) +
               (keys.empty() ? "" : " " + keys));
  } else if (name == "Undeclared" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(is)"))) {
    g_variant_get(parameters, "(i&s)", &id, &declaration);
    print_line("Undeclared " + std::string(declaration) + " id=" + std::to_string(id));
  }
}

int
watch(GDBusConnection *bus)
{
  g_dbus_connection_signal_subscribe(bus, nullptr, EVENTS_INTERFACE, nullptr, EVENTS_PATH, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  // Once the bus answers a later call the match rule is in force.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  fprintf(stderr, "Watching %s on the system bus\n", EVENTS_INTERFACE);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

// GetState of DECLARATION at NAME; prints the answer. FALSE when NAME
// does not answer it.
gboolean
print_state(GDBusConnection *bus, const gchar *name, const gchar *declaration, gboolean loud)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, name, EVENTS_PATH, EVENTS_INTERFACE, "GetState", g_variant_new("(s)", declaration),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply == nullptr) {
    if (loud)
      fprintf(stderr, "GetState of %s at %s failed: %s\n", declaration, name, error->message);
    return FALSE;
  }
  g_autoptr(GVariant) values = g_variant_get_child_value(reply, 0);
  printf("%s at %s: %s\n", declaration, name, event_values_text(values).c_str());
  return TRUE;
}

// Asks every connection on the bus; prints each that answers.
int
query_everyone(GDBusConnection *bus, const gchar *declaration)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (names == nullptr) {
    fprintf(stderr, "Cannot list the connections on the bus: %s\n", error->message);
    return 1;
  }
  g_autofree const gchar **list = nullptr;
  g_variant_get(names, "(^a&s)", &list);
  const gchar *own = g_dbus_connection_get_unique_name(bus);
  int answered = 0;
  for (const gchar **name = list; *name != nullptr; name++)
    if ((*name)[0] == ':' && g_strcmp0(*name, own) != 0 && print_state(bus, *name, declaration, FALSE))
      answered++;
  if (answered == 0) {
    fprintf(stderr, "No connection on the bus answers GetState for %s\n", declaration);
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
       "Ask only the connection with this bus name (default: every connection)", "NAME"},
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
  if (version) {
    printf("quaylink-events %s\n", VERSION);
    return 0;
  }
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    fprintf(stderr, "Cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  if (declaration == nullptr)
    return watch(bus);
  if (destination != nullptr)
    return print_state(bus, destination, declaration, TRUE) ? 0 : 1;
  return query_everyone(bus, declaration);
}
