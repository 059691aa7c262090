// Calls from a translation to its service, none of them waited for: the
// "Get" of an int32 property of org.freedesktop.DBus.Properties, and method
// calls. Nothing here logs; callers report.
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>

G_BEGIN_DECLS

// What gets the outcome of a call that is not waited for. DATA must outlive
// the call, or the call be cancelled first.
typedef struct {
  DBusPendingCallNotifyFunction notify;
  void *data;
} ServiceCallNotify;

// Reads PROPERTY (an int32) of INTERFACE at SERVICE's object PATH on BUS
// without waiting: sends the "Get", its answer waited for at most
// TIMEOUT_MS, and stores the call in flight in PENDING (TRUE), or says why
// it could not be sent. NOTIFY is called when the call ends, by its answer
// or its time-out, and takes the reply with service_call_end_read; a reply
// of another type is a failure. libdbus hands the reply to the call before
// any filter or dbus-glib sees it, and it is checked before it is read.
gboolean service_call_begin_read(DBusGConnection *bus, const char *service, const char *path,
                                 const char *interface, const char *property, int timeout_ms,
                                 ServiceCallNotify notify, DBusPendingCall **pending,
                                 GError **error);
gboolean service_call_end_read(DBusPendingCall *pending, const char *interface,
                               const char *property, int *value, GError **error);

// Calls METHOD on TARGET's bus name, object path and interface, with the
// arguments given as for dbus_message_append_args, as above; NOTIFY takes
// the outcome with service_call_end. FALSE with ERROR set when the call
// could not be sent.
gboolean service_call_begin_method(DBusGConnection *bus, DBusGProxy *target, const char *method,
                                   int timeout_ms, ServiceCallNotify notify,
                                   DBusPendingCall **pending, GError **error,
                                   int first_argument_type, ...);
// TRUE when the answer of a completed call is not an error; else ERROR says why.
gboolean service_call_end(DBusPendingCall *pending, GError **error);

// Drops a call in flight: its answer, when it comes, goes nowhere.
void service_call_cancel(DBusPendingCall **pending);

G_END_DECLS
