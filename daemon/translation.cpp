#include "translation.h"

#include "dbus_glib_ptr.h"
#include "quaylink_log.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-shared.h>
#include <cstdarg>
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

void
translation_class_set_signal(TranslationClass *klass, GType first, GType second,
                             GClosureMarshal marshaller, GCallback handler)
{
  klass->signal_second_type = second;
  klass->signal_marshaller = marshaller;
  klass->signal_handler = handler;
  if (marshaller != nullptr)
    dbus_g_object_register_marshaller(marshaller, G_TYPE_NONE, first, second, G_TYPE_INVALID);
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
translation_hook_up_signal(Translation *translation, GCallback handler, GError **error)
{
  translation_release_proxy(translation, &translation->signal_proxy);
  g_autoptr(DBusGConnection) bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, error);
  if (bus == nullptr)
    return TRANSLATION_HOOK_UP_NO_BUS;
  translation->signal_proxy = dbus_g_proxy_new_for_name(bus, translation->service, translation->path,
                                                        translation->interface);
  if (translation->signal_proxy == nullptr)
    return TRANSLATION_HOOK_UP_NO_PROXY;
  GType second = TRANSLATION_GET_CLASS(translation)->signal_second_type;
  if (second != G_TYPE_INVALID)
    dbus_g_proxy_add_signal(translation->signal_proxy, translation->signal_name,
                            translation->signal_type, second, G_TYPE_INVALID);
  else
    dbus_g_proxy_add_signal(translation->signal_proxy, translation->signal_name,
                            translation->signal_type, G_TYPE_INVALID);
  dbus_g_proxy_connect_signal(translation->signal_proxy, translation->signal_name, handler,
                              translation, nullptr);
  return TRANSLATION_HOOK_UP_DONE;
}

// A GetState waits for the read it joined: the read must end, by its
// time-out at the latest, before a caller's own default time-out (25 s)
// gives up on the answer.
constexpr int STATE_READ_TIMEOUT_MS = 24000;

gboolean
translation_read_state(Translation *translation)
{
  TranslationClass *klass = TRANSLATION_GET_CLASS(translation);
  g_autoptr(GError) error = nullptr;
  int value = 0;
  TranslationRead result =
      translation_read_int_property(translation->service, translation->path,
                                    translation->interface, klass->state_property, &value, &error);
  return klass->take_state(translation, result, value, error);
}

void
translation_declare_at_start(Translation *translation)
{
  TranslationClass *klass = TRANSLATION_GET_CLASS(translation);
  translation_setup_dbus_signal(translation, klass->signal_handler);
  if (translation_read_state(translation))
    klass->declare(translation);
}

// The end of a read after start-up, or of one that could not be sent.
static void
translation_state_read(Translation *translation, TranslationRead result, int value,
                       const GError *error)
{
  TranslationClass *klass = TRANSLATION_GET_CLASS(translation);
  gboolean declare = translation->declare_after_read;
  translation->declare_after_read = FALSE;
  gboolean stored = klass->take_state(translation, result, value, error);
  // The GetState calls that waited get the value just read, or the last one.
  event_producer_release_state(translation->producer);
  if (stored && declare) {
    klass->declare(translation);
    if (klass->declared_anew != nullptr)
      klass->declared_anew(translation);
  }
}

static void
translation_state_replied(DBusPendingCall *pending, void *data)
{
  Translation *translation = TRANSLATION(data);
  g_autoptr(GError) error = nullptr;
  int value = 0;
  TranslationRead result =
      service_call_end_read(pending, translation->interface,
                            TRANSLATION_GET_CLASS(translation)->state_property, &value, &error);
  g_clear_pointer(&translation->state_read, dbus_pending_call_unref);
  translation_state_read(translation, result, value, error);
}

// Reads the state without waiting, in place of a read in flight. DECLARE:
// declare anew once it succeeds.
static void
translation_begin_read(Translation *translation, gboolean declare)
{
  service_call_cancel(&translation->state_read);
  translation->declare_after_read = declare;
  g_autoptr(GError) error = nullptr;
  TranslationRead sent = service_call_begin_read(
      translation->connection, translation->service, translation->path, translation->interface,
      TRANSLATION_GET_CLASS(translation)->state_property, STATE_READ_TIMEOUT_MS,
      {translation_state_replied, translation, nullptr}, &translation->state_read, &error);
  if (sent != TRANSLATION_READ_DONE)
    translation_state_read(translation, sent, 0, error);
}

void
translation_declare_anew(Translation *translation)
{
  translation_setup_dbus_signal(translation, TRANSLATION_GET_CLASS(translation)->signal_handler);
  translation_begin_read(translation, TRUE);
}

void
translation_withdraw(Translation *translation)
{
  translation_undeclare(translation);
  translation->declaration_id = -1;
  // Whatever the service answers now, it is no longer on the bus.
  service_call_cancel(&translation->state_read);
  translation->declare_after_read = FALSE;
  event_producer_release_state(translation->producer);
}

void
translation_refresh_state(Translation *translation)
{
  if (translation->state_read == nullptr)
    translation_begin_read(translation, FALSE);
  if (translation->state_read != nullptr)
    event_producer_hold_state(translation->producer);
}

namespace {

struct Request {
  Translation *translation;
  TranslationRequestDone done;
};

void
request_answered(DBusPendingCall *pending, void *data)
{
  auto *request = static_cast<Request *>(data);
  g_autoptr(GError) error = nullptr;
  service_call_end(pending, &error);
  Translation *translation = request->translation;
  TranslationRequestDone done = request->done;
  // REQUEST goes with the pending call.
  g_clear_pointer(&translation->request, dbus_pending_call_unref);
  done(translation, error);
}

}  // namespace

void
translation_request(Translation *translation, const char *method, TranslationRequestDone done,
                    int first_argument_type, ...)
{
  g_return_if_fail(translation->signal_proxy != nullptr);
  service_call_cancel(&translation->request);
  g_autoptr(GError) error = nullptr;
  Request *request = g_new(Request, 1);
  *request = {translation, done};
  ServiceCallNotify notify = {request_answered, request, g_free};
  va_list arguments;
  va_start(arguments, first_argument_type);
  gboolean sent = service_call_begin_method(translation->connection, translation->signal_proxy,
                                            method, DBUS_TIMEOUT_USE_DEFAULT, notify,
                                            &translation->request, &error, first_argument_type,
                                            arguments);
  va_end(arguments);
  if (!sent)
    done(translation, error);
}

gboolean
_translation_setup_dbus_signal(Translation *translation, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(translation, handler, &error);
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
  // No answer may reach a translation that is gone.
  service_call_cancel(&translation->state_read);
  service_call_cancel(&translation->request);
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
