/*
 * Sends D-Bus calls through libdbus without waiting for them and turns their replies into values
 * or GErrors. A begin function builds the message and passes it to send(), which sets the time-out
 * and attaches the caller's notify. Once that notify runs, the matching end function takes the
 * reply out of the pending call, sorts out errors and, for a read, checks the type before the
 * number is stored. Nothing is remembered here between the two halves: the caller holds the
 * pending call and releases it, or drops it early with service_call_cancel.
 */
#include "service_call.h"

#include "dbus_glib_ptr.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <cstdarg>
#include <memory>

namespace {

// unique_ptr runs this only for a non-null pointer, so a message that could not be made needs no
// case here.
struct MessageUnref {
  void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// The int32 in the variant of a "Get" reply. Checked before reading:
// dbus-glib's own demarshaller crashes on a reply that is not one variant
// (a further argument too), and any other type would make up a value that
// the service never gave.
gboolean
reply_int(DBusMessage *reply, const char *interface, const char *property, int *value,
          GError **error)
{
  DBusMessageIter iter, variant;
  // A reply without arguments fails the first test; one with the signature "vs" passes the first
  // two and is caught by the third.
  if (!dbus_message_iter_init(reply, &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT ||
      dbus_message_iter_has_next(&iter)) {
    g_set_error(error, DBUS_GERROR, DBUS_GERROR_INVALID_SIGNATURE,
                "%s.%s came as '%s', not as a variant", interface, property,
                dbus_message_get_signature(reply));
    return FALSE;
  }
  dbus_message_iter_recurse(&iter, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32) {
    char *signature = dbus_message_iter_get_signature(&variant);
    g_set_error(error, DBUS_GERROR, DBUS_GERROR_INVALID_SIGNATURE,
                "%s.%s has the type '%s', not an int32", interface, property,
                signature != nullptr ? signature : "");
    // The signature is libdbus memory, so it goes back with dbus_free, which takes null too.
    dbus_free(signature);
    return FALSE;
  }
  // The caller's value is written only past both checks, so a failed read leaves it as it was.
  dbus_int32_t number = 0;
  dbus_message_iter_get_basic(&variant, &number);
  *value = number;
  return TRUE;
}

// The "Get" call, addressed through a temporary properties proxy for the
// service; the call itself goes through libdbus so that the reply can be
// checked before anything reads it.
gboolean
new_get_call(DBusGConnection *bus, const char *service, const char *path, const char *interface,
             const char *property, MessagePtr &call, GError **error)
{
  g_autoptr(DBusGProxy) properties =
      dbus_g_proxy_new_for_name(bus, service, path, DBUS_INTERFACE_PROPERTIES);
  if (properties == nullptr) {
    g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_FAILED,
                        "dbus_g_proxy_new_for_name() failed");
    return FALSE;
  }
  // The message copies these strings, so the proxy can be released when this function returns.
  call.reset(dbus_message_new_method_call(dbus_g_proxy_get_bus_name(properties),
                                          dbus_g_proxy_get_path(properties),
                                          DBUS_INTERFACE_PROPERTIES, "Get"));
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface,
                                         DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID)) {
    g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_NO_MEMORY, "Out of memory");
    return FALSE;
  }
  return TRUE;
}

// FALSE with ERROR set when REPLY is an error or missing.
gboolean
reply_is_success(DBusMessage *reply, GError **error)
{
  if (reply == nullptr) {
    g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_NO_REPLY, "No reply");
    return FALSE;
  }
  DBusError failure;
  dbus_error_init(&failure);
  // A time-out needs no case of its own: libdbus ends the call with an error reply it makes up
  // itself.
  if (!dbus_set_error_from_message(&failure, reply))
    return TRUE;
  dbus_set_g_error(error, &failure);
  dbus_error_free(&failure);
  return FALSE;
}

// Sends CALL and hands its end to NOTIFY. A closed connection gives no
// pending call, and no answer would come.
gboolean
send(DBusGConnection *bus, DBusMessage *call, int timeout_ms, ServiceCallNotify notify,
     DBusPendingCall **pending, GError **error)
{
  *pending = nullptr;
  // On a closed connection sending can return TRUE and still leave no pending call, so both are
  // tested before the notify is set.
  if (dbus_connection_send_with_reply(dbus_g_connection_get_connection(bus), call, pending,
                                      timeout_ms) &&
      *pending != nullptr &&
      dbus_pending_call_set_notify(*pending, notify.notify, notify.data, nullptr))
    return TRUE;
  if (*pending != nullptr) {
    // Only a notify that could not be set leads here, with the message already sent: cancelling
    // makes libdbus ignore the answer.
    dbus_pending_call_cancel(*pending);
    g_clear_pointer(pending, dbus_pending_call_unref);
  }
  g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED, "Not connected to the bus");
  return FALSE;
}

}  // namespace

gboolean
service_call_begin_read(DBusGConnection *bus, const char *service, const char *path,
                        const char *interface, const char *property, int timeout_ms,
                        ServiceCallNotify notify, DBusPendingCall **pending, GError **error)
{
  MessagePtr call;
  if (!new_get_call(bus, service, path, interface, property, call, error))
    return FALSE;
  return send(bus, call.get(), timeout_ms, notify, pending, error);
}

gboolean
service_call_end_read(DBusPendingCall *pending, const char *interface, const char *property,
                      int *value, GError **error)
{
  MessagePtr reply(dbus_pending_call_steal_reply(pending));
  // The && keeps reply_int from being given a missing reply or an error.
  return reply_is_success(reply.get(), error) &&
         reply_int(reply.get(), interface, property, value, error);
}

gboolean
service_call_begin_method(DBusGConnection *bus, DBusGProxy *target, const char *method,
                          int timeout_ms, ServiceCallNotify notify, DBusPendingCall **pending,
                          GError **error, int first_argument_type, ...)
{
  va_list arguments;
  va_start(arguments, first_argument_type);
  MessagePtr call(dbus_message_new_method_call(dbus_g_proxy_get_bus_name(target),
                                               dbus_g_proxy_get_path(target),
                                               dbus_g_proxy_get_interface(target), method));
  gboolean appended =
      call && dbus_message_append_args_valist(call.get(), first_argument_type, arguments);
  // Reached whether or not the message was built, since va_start needs its va_end on both paths.
  va_end(arguments);
  if (!appended) {
    *pending = nullptr;
    g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_NO_MEMORY, "Out of memory");
    return FALSE;
  }
  return send(bus, call.get(), timeout_ms, notify, pending, error);
}

gboolean
service_call_end(DBusPendingCall *pending, GError **error)
{
  MessagePtr reply(dbus_pending_call_steal_reply(pending));
  return reply_is_success(reply.get(), error);
}

void
service_call_cancel(DBusPendingCall **pending)
{
  if (*pending == nullptr)
    return;
  // libdbus holds its own reference to a call in flight, so the unref alone would not stop the
  // notify from running.
  dbus_pending_call_cancel(*pending);
  dbus_pending_call_unref(*pending);
  *pending = nullptr;
}
