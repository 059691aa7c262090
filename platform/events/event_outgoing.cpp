// Outgoing messages of the event library. GLib's containers, not the C++
// library's: the daemon then needs no C++ runtime.
//
// The process is behind when it has had messages waiting to be dispatched
// for BEHIND_AFTER_US, or the bus takes its messages slowly (more than
// OUTGOING_SLOW bytes queued). An event is then held back, for at most
// HOLD_AT_MOST_US, and a later event of its declaration with the same
// values is merged into it; an event of its declaration with other values,
// a Declared or Undeclared signal, or a reply sends what is held first. So
// every change goes out, in order, and only repeats are merged.
//
// When the bus has stopped taking messages (OUTGOING_FULL bytes queued),
// nothing sent now could reach a consumer before what is queued, and the
// queue must not grow: each declaration keeps only its latest event held
// back, replacing the one before, until the bus takes messages again. What
// goes out then is still in the order it happened, and ends with the latest
// values of every declaration. Replies are dropped meanwhile.
#include "event_outgoing.h"

#include <cstring>

namespace {

constexpr long OUTGOING_SLOW = 64 * 1024;
constexpr long OUTGOING_FULL = 4 * 1024 * 1024;
constexpr gint64 BEHIND_AFTER_US = 50 * 1000;
constexpr gint64 HOLD_AT_MOST_US = 100 * 1000;
constexpr guint FLUSH_INTERVAL_MS = 20;

struct HeldEvent {
  int id;
  guint n;
  int *values;
  DBusMessage *message;
};

void
held_event_free(gpointer data)
{
  auto *held = static_cast<HeldEvent *>(data);
  g_free(held->values);
  dbus_message_unref(held->message);
  g_free(held);
}

struct Outgoing {
  // HeldEvent, at most one for each declaration, in the order they came.
  GPtrArray *held;
  // When the oldest of them was held back.
  gint64 held_since;
  // When the process was first seen with messages waiting, or 0.
  gint64 backlog_since;
  guint flush_source;
};

constinit Outgoing outgoing = {nullptr, 0, 0, 0};

gboolean
stalled(DBusConnection *connection)
{
  return dbus_connection_get_outgoing_size(connection) >= OUTGOING_FULL;
}

gboolean
behind(DBusConnection *connection, gint64 now)
{
  if (dbus_connection_get_dispatch_status(connection) != DBUS_DISPATCH_DATA_REMAINS)
    outgoing.backlog_since = 0;
  else if (outgoing.backlog_since == 0)
    outgoing.backlog_since = now;
  return (outgoing.backlog_since != 0 && now - outgoing.backlog_since >= BEHIND_AFTER_US) ||
         dbus_connection_get_outgoing_size(connection) > OUTGOING_SLOW;
}

guint
held_count()
{
  return outgoing.held != nullptr ? outgoing.held->len : 0;
}

HeldEvent *
held_at(guint index)
{
  return static_cast<HeldEvent *>(g_ptr_array_index(outgoing.held, index));
}

// Where the event held back for declaration ID is, or -1.
int
held_index(int id)
{
  for (guint i = 0; i < held_count(); i++)
    if (held_at(i)->id == id)
      return (int) i;
  return -1;
}

void
flush_held(DBusConnection *connection)
{
  for (guint i = 0; i < held_count(); i++)
    dbus_connection_send(connection, held_at(i)->message, nullptr);
  if (outgoing.held != nullptr)
    g_ptr_array_set_size(outgoing.held, 0);
  outgoing.held_since = 0;
}

gboolean
flush_when_caught_up(gpointer data)
{
  auto *connection = static_cast<DBusConnection *>(data);
  gint64 now = g_get_monotonic_time();
  if (held_count() > 0 &&
      (stalled(connection) ||
       (behind(connection, now) && now - outgoing.held_since < HOLD_AT_MOST_US)))
    return G_SOURCE_CONTINUE;
  outgoing.flush_source = 0;
  flush_held(connection);
  return G_SOURCE_REMOVE;
}

void
connection_unref(gpointer connection)
{
  dbus_connection_unref(static_cast<DBusConnection *>(connection));
}

void
hold(DBusConnection *connection, int id, const int *values, guint n, DBusMessage *message,
     gint64 now)
{
  if (outgoing.held == nullptr)
    outgoing.held = g_ptr_array_new_with_free_func(held_event_free);
  if (held_count() == 0)
    outgoing.held_since = now;
  HeldEvent *held = g_new(HeldEvent, 1);
  *held = {id, n, static_cast<int *>(g_memdup2(values, n * sizeof(int))),
           dbus_message_ref(message)};
  g_ptr_array_add(outgoing.held, held);
  if (outgoing.flush_source == 0)
    outgoing.flush_source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, FLUSH_INTERVAL_MS, flush_when_caught_up,
                           dbus_connection_ref(connection), connection_unref);
}

}  // namespace

gboolean
event_outgoing_repeats_held(int id, const int *values, guint n)
{
  int index = held_index(id);
  return index >= 0 && held_at(index)->n == n &&
         memcmp(held_at(index)->values, values, n * sizeof(int)) == 0;
}

void
event_outgoing_send_event(DBusConnection *connection, int id, const int *values, guint n,
                          DBusMessage *message)
{
  gint64 now = g_get_monotonic_time();
  if (int index = held_index(id); index >= 0) {
    if (stalled(connection))
      g_ptr_array_remove_index(outgoing.held, index);  // the latest replaces it, below
    else
      flush_held(connection);
  }
  if (!behind(connection, now)) {
    flush_held(connection);
    dbus_connection_send(connection, message, nullptr);
    return;
  }
  hold(connection, id, values, n, message, now);
}

void
event_outgoing_send_signal(DBusConnection *connection, DBusMessage *message)
{
  flush_held(connection);
  dbus_connection_send(connection, message, nullptr);
}

void
event_outgoing_send_reply(DBusConnection *connection, DBusMessage *message)
{
  if (stalled(connection))
    return;
  // A caller that also watches the events sees every one that came before
  // the answer ahead of it.
  flush_held(connection);
  dbus_connection_send(connection, message, nullptr);
}
