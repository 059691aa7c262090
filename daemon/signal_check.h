// Signals are checked on the connection before dbus-glib sees them.
// dbus-glib registers a type, for good, for each signature of a signal it
// marshals, before it compares that signature with the one expected: a
// service that sends ever new signatures would grow the process without
// end. A signal of an expected interface and member that comes with any
// other signature is dropped here and reported, once for each signal with
// a count.
#pragma once

#include <dbus/dbus.h>
#include <glib-object.h>

G_BEGIN_DECLS

// From now on the signal MEMBER of INTERFACE (both kept, not copied) on
// CONNECTION passes only with arguments of TYPES (N_TYPES of them). To
// come before dbus-glib's own handling, the first call must come before
// the first dbus-glib proxy on the connection is made.
void signal_check_expect(DBusConnection *connection, const char *interface, const char *member,
                         const GType *types, guint n_types);

G_END_DECLS
