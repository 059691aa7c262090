/* The event library's outgoing messages (internal). Everything is queued on
 * the connection and written out by the main loop: nothing waits for the
 * bus. While the process is behind, events are held back briefly so that
 * repeats of a value can be merged; while the bus takes nothing at all,
 * only the latest event of each declaration is kept. */
#ifndef EVENT_OUTGOING_H
#define EVENT_OUTGOING_H

#include <dbus/dbus.h>
#include <glib.h>

G_BEGIN_DECLS

/* TRUE when an event of declaration ID carrying the N VALUES repeats the
 * one held back for that declaration: it is merged into it, nothing to send. */
gboolean event_outgoing_repeats_held(int id, const int *values, guint n);

/* Sends MESSAGE, the Event signal of declaration ID carrying the N VALUES
 * (which must not repeat the held one), or holds it back. */
void event_outgoing_send_event(DBusConnection *connection, int id, const int *values, guint n,
                               DBusMessage *message);

/* Sends a Declared or Undeclared signal, after every event held back. */
void event_outgoing_send_signal(DBusConnection *connection, DBusMessage *message);

/* Sends a reply, after every event held back, unless the bus has stopped
 * taking this process's messages: then its caller gets the bus's time-out. */
void event_outgoing_send_reply(DBusConnection *connection, DBusMessage *message);

G_END_DECLS

#endif
