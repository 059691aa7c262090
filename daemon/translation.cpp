#include "translation.h"

#include "dbus_glib_ptr.h"
#include "quaylink_log.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-shared.h>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif

G_DEFINE_ABSTRACT_TYPE(Translation, translation, G_TYPE_OBJECT)

gboolean
translation_create_producer(Translation *translation, const gchar *name,
                            TranslationProducerCallback callback)
{
  return TRANSLATION_GET_CLASS(translation)->create_producer(translation, name, callback);
}

gboolean
translation_setup_dbus_signal(Translation *translation, GCallback handler)
{
  return TRANSLATION_GET_CLASS(translation)->setup_dbus_signal(translation, handler);
}

void
translation_send_event(Translation *translation, const gchar *key, gpointer location)
{
  TRANSLATION_GET_CLASS(translation)->send_event(translation, key, location);
}

void
translation_toggle_signal(Translation *translation, gboolean has_owner)
{
  TranslationClass *klass = TRANSLATION_GET_CLASS(translation);
  g_return_if_fail(klass->toggle_signal != nullptr);
  klass->toggle_signal(translation, has_owner);
}

void
translation_undeclare(Translation *translation)
{
  if (translation->declaration_id > 0) {
    event_producer_undeclare(translation->producer, translation->declaration_id);
    translation->declaration_id = -1;
  }
}

// Nothing may call back into a translation through a proxy it let go of,
// even if dbus-glib keeps that proxy alive a little longer.
static void
translation_release_proxy(Translation *translation, DBusGProxy **proxy)
{
  if (*proxy == nullptr)
    return;
  g_signal_handlers_disconnect_by_data(*proxy, translation);
  g_clear_object(proxy);
}

void
_translation_setup_dbus(Translation *translation)
{
  g_autoptr(GError) error = nullptr;
  translation->connection = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
  if (translation->connection == nullptr) {
    QUAYLINK_LOG(G_LOG_LEVEL_ERROR, "Failed to open connection to bus: %s",
                 error != nullptr ? error->message : "");
    return;
  }
  // A proxy for a bus name takes signals only from that name's current
  // owner, so NameOwnerChanged is believed only from the bus driver.
  translation->bus_proxy = dbus_g_proxy_new_for_name(translation->connection, DBUS_SERVICE_DBUS,
                                                     DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS);
  if (translation->bus_proxy == nullptr)
    return;
  dbus_g_proxy_add_signal(translation->bus_proxy, "NameOwnerChanged", G_TYPE_STRING,
                          G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INVALID);
  dbus_g_proxy_connect_signal(translation->bus_proxy, "NameOwnerChanged",
                              G_CALLBACK(_translation_name_owner_changed), translation, nullptr);
}

void
_translation_name_owner_changed(DBusGProxy *, const gchar *name, const gchar *,
                                const gchar *new_owner, gpointer user_data)
{
  Translation *translation = TRANSLATION(user_data);
  if (g_strcmp0(name, translation->service) != 0)
    return;
  gboolean has_owner = new_owner != nullptr && new_owner[0] != '\0';
  translation_toggle_signal(translation, has_owner);
  // The camera has little memory to spare. Each return builds new dbus-glib
  // proxies, and their mix of short- and cycle-long allocations fragments
  // the heap so that its touched part creeps up (by up to some 70 kB over
  // the first thousands of cycles) although nothing stays allocated. Once a
  // service has left, the whole free pages go back to the system.
#ifdef __GLIBC__
  if (!has_owner)
    malloc_trim(0);
#endif
}

void
_translation_producer_callback(gpointer argument, gpointer user_data)
{
  Translation *translation = TRANSLATION(user_data);
  if (translation->producer_callback != nullptr)
    translation->producer_callback(translation, argument);
}

gboolean
_translation_create_producer(Translation *translation, const gchar *name,
                             TranslationProducerCallback callback)
{
  if (translation->producer != nullptr) {
    translation_undeclare(translation);
    g_clear_pointer(&translation->producer, event_producer_free);
  }
  if (callback != nullptr) {
    translation->producer_callback = callback;
    translation->producer = event_producer_new_full(name, _translation_producer_callback, translation);
  } else {
    translation->producer_callback = nullptr;
    translation->producer = event_producer_new(name);
  }
  if (translation->producer == nullptr) {
    QUAYLINK_WARNING("Failed to create EventProducer for: %s", name);
    return FALSE;
  }
  return TRUE;
}

TranslationHookUp
translation_hook_up_signal(Translation *translation, GCallback handler,
                           TranslationDeclareSignal declare_signal, GError **error)
{
  translation_release_proxy(translation, &translation->signal_proxy);
  g_autoptr(DBusGConnection) bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, error);
  if (bus == nullptr)
    return TRANSLATION_HOOK_UP_NO_BUS;
  translation->signal_proxy = dbus_g_proxy_new_for_name(bus, translation->service, translation->path,
                                                        translation->interface);
  if (translation->signal_proxy == nullptr)
    return TRANSLATION_HOOK_UP_NO_PROXY;
  declare_signal(translation);
  dbus_g_proxy_connect_signal(translation->signal_proxy, translation->signal_name, handler,
                              translation, nullptr);
  return TRANSLATION_HOOK_UP_DONE;
}

namespace {

struct MessageUnref {
  void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// The int32 in the variant of a "Get" reply. Checked before reading:
// dbus-glib's own demarshaller crashes on a reply that is not a variant, and
// any other type would make up a value that the service never gave.
gboolean
reply_int(DBusMessage *reply, const char *interface, const char *property, int *value,
          GError **error)
{
  DBusMessageIter iter, variant;
  if (!dbus_message_iter_init(reply, &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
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
    dbus_free(signature);
    return FALSE;
  }
  dbus_int32_t number = 0;
  dbus_message_iter_get_basic(&variant, &number);
  *value = number;
  return TRUE;
}

}  // namespace

TranslationRead
translation_read_int_property(const char *service, const char *path, const char *interface,
                              const char *property, int *value, GError **error)
{
  g_autoptr(DBusGConnection) bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, error);
  if (bus == nullptr)
    return TRANSLATION_READ_FAILED;
  g_autoptr(DBusGProxy) properties =
      dbus_g_proxy_new_for_name(bus, service, path, DBUS_INTERFACE_PROPERTIES);
  if (properties == nullptr)
    return TRANSLATION_READ_NO_PROXY;

  // The proxy names the target; the call goes through libdbus so that the
  // reply can be checked before anything reads it.
  MessagePtr call(dbus_message_new_method_call(dbus_g_proxy_get_bus_name(properties),
                                               dbus_g_proxy_get_path(properties),
                                               DBUS_INTERFACE_PROPERTIES, "Get"));
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface,
                                         DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID)) {
    g_set_error_literal(error, DBUS_GERROR, DBUS_GERROR_NO_MEMORY, "Out of memory");
    return TRANSLATION_READ_FAILED;
  }
  DBusError failure;
  dbus_error_init(&failure);
  MessagePtr reply(dbus_connection_send_with_reply_and_block(
      dbus_g_connection_get_connection(bus), call.get(), DBUS_TIMEOUT_USE_DEFAULT, &failure));
  if (!reply) {
    dbus_set_g_error(error, &failure);
    dbus_error_free(&failure);
    return TRANSLATION_READ_FAILED;
  }
  return reply_int(reply.get(), interface, property, value, error) ? TRANSLATION_READ_DONE
                                                                   : TRANSLATION_READ_FAILED;
}

static void
translation_declare_one_argument(Translation *translation)
{
  dbus_g_proxy_add_signal(translation->signal_proxy, translation->signal_name,
                          translation->signal_type, G_TYPE_INVALID);
}

gboolean
_translation_setup_dbus_signal(Translation *translation, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(translation, handler,
                                                        translation_declare_one_argument, &error);
  if (result == TRANSLATION_HOOK_UP_DONE)
    return TRUE;
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_HOOK_UP_NO_PROXY, error);
  return FALSE;
}

void
_translation_send_event(Translation *translation, const gchar *key, gpointer location)
{
  if (translation->producer == nullptr || translation->declaration_id <= 0)
    return;
  g_autoptr(Event) event = event_producer_prepare_event(translation->producer,
                                                        translation->declaration_id);
  if (event == nullptr)
    return;
  event_set_value(event, key, static_cast<const int *>(location));
  event_producer_send_event(translation->producer, event, nullptr);
}

static void
translation_init(Translation *translation)
{
  _translation_setup_dbus(translation);
}

static void
translation_dispose(GObject *object)
{
  Translation *translation = TRANSLATION(object);
  g_clear_pointer(&translation->service, g_free);
  g_clear_pointer(&translation->path, g_free);
  g_clear_pointer(&translation->interface, g_free);
  g_clear_pointer(&translation->signal_name, g_free);
  if (translation->producer != nullptr) {
    translation_undeclare(translation);
    g_clear_pointer(&translation->producer, event_producer_free);
  }
  translation_release_proxy(translation, &translation->bus_proxy);
  translation_release_proxy(translation, &translation->signal_proxy);
  g_clear_pointer(&translation->connection, dbus_g_connection_unref);
  G_OBJECT_CLASS(translation_parent_class)->dispose(object);
}

static void
translation_finalize(GObject *object)
{
  G_OBJECT_CLASS(translation_parent_class)->finalize(object);
}

static void
translation_class_init(TranslationClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = translation_dispose;
  object_class->finalize = translation_finalize;
  klass->create_producer = _translation_create_producer;
  klass->setup_dbus_signal = _translation_setup_dbus_signal;
  klass->send_event = _translation_send_event;
  klass->toggle_signal = nullptr;
}
