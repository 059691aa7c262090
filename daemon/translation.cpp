#include "translation.h"

#include "quaylink_log.h"
#include "service_call.h"
#include "signal_check.h"
#include "upkeep.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-shared.h>
#include <flog.h>

G_DEFINE_ABSTRACT_TYPE(Translation, translation, G_TYPE_OBJECT)

namespace {

// A GetState waits for the read it joined: the read must end, by its
// time-out at the latest, before a caller's default time-out (25 s) gives
// up on the answer.
constexpr int STATE_READ_TIMEOUT_MS = 24000;
// A failed read is tried again after 1 s, then after twice as long each
// time, at most 30 s.
constexpr guint FIRST_RETRY_S = 1;
constexpr guint LAST_RETRY_S = 30;
// A read that a GetState started and that failed is not made again for
// this long: the calls meanwhile get the last value.
constexpr gint64 ASKED_READ_PAUSE_US = G_USEC_PER_SEC;
// How long a start-up declaration waits for the one before it in the
// engine: a service that does not answer holds the next one this long.
constexpr guint START_ORDER_WAIT_MS = 1000;

guint started_signal;

// Where the base reports a hook-up failure of a description that names none.
const LogSite BASE_HOOK_UP = TRANSLATION_SITE(_translation_setup_dbus_signal);

// A report in the name of SITE; TEXT may come from a peer.
void
report(const LogSite &site, const char *prefix, const char *text)
{
  g_autofree gchar *shown = f_log_peer_text(text);
  quaylink_log(&site, G_LOG_LEVEL_WARNING, "%s%s", prefix, shown);
}

int *
field(Translation *translation, size_t offset)
{
  return reinterpret_cast<int *>(reinterpret_cast<char *>(translation) + offset);
}

// Nothing may call back into a translation through a proxy it let go of,
// even if dbus-glib keeps that proxy alive a little longer.
void
release_proxy(Translation *translation, DBusGProxy **proxy)
{
  if (*proxy == nullptr)
    return;
  g_signal_handlers_disconnect_by_data(*proxy, translation);
  g_clear_object(proxy);
}

// Withdraws the declaration and frees the producer.
void
drop_producer(Translation *translation)
{
  if (translation->producer == nullptr)
    return;
  translation_undeclare(translation);
  g_clear_pointer(&translation->producer, event_producer_free);
}

void
stop_retrying(Translation *translation)
{
  if (translation->retry_source != 0)
    g_source_remove(translation->retry_source);
  translation->retry_source = 0;
  translation->retry_delay_s = 0;
}

// Creates the producer, registers the declaration.
void
declare(Translation *translation)
{
  const TranslationDescription *description = translation_description(translation);
  _translation_create_producer(translation, description->producer_name,
                               description->producer_callback);
  if (translation->producer == nullptr)
    return;
  const TranslationKey *keys = description->keys;
  // A second key without a name ends the list after the first.
  translation->declaration_id = event_producer_register(
      translation->producer, description->declaration, keys[0].name,
      field(translation, keys[0].offset), keys[0].type, keys[1].name,
      keys[1].name != nullptr ? field(translation, keys[1].offset) : nullptr, keys[1].type,
      nullptr);
  translation->sent_state = *field(translation, keys[description->state_key].offset);
}

void request_after_return(Translation *translation);
void begin_read(Translation *translation, gboolean declare);

gboolean
retry_read(gpointer data)
{
  Translation *translation = TRANSLATION(data);
  translation->retry_source = 0;
  begin_read(translation, TRUE);
  return G_SOURCE_REMOVE;
}

// A read that would have declared failed. The service keeps its name while
// it answers, if only with an error or not in time: read again later.
void
retry_later(Translation *translation, const GError *error)
{
  if (g_error_matches(error, DBUS_GERROR, DBUS_GERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, DBUS_GERROR, DBUS_GERROR_NAME_HAS_NO_OWNER))
    return;
  guint delay = translation->retry_delay_s == 0 ? FIRST_RETRY_S
                                                : MIN(translation->retry_delay_s * 2, LAST_RETRY_S);
  translation->retry_delay_s = delay;
  translation->retry_source = g_timeout_add_seconds(delay, retry_read, translation);
}

// The read made at start-up has ended, or no longer counts.
void
end_start(Translation *translation)
{
  if (!translation->starting)
    return;
  translation->starting = FALSE;
  translation->started = TRUE;
  g_signal_emit(translation, started_signal, 0);
}

// The start-up declaration that was held (HOLD_SOURCE running) goes out
// now.
void
release_start(Translation *translation)
{
  if (translation->hold_source == 0)
    return;
  g_clear_handle_id(&translation->hold_source, g_source_remove);
  declare(translation);
  end_start(translation);
}

void
stop_waiting(Translation *translation)
{
  translation->start_waits = FALSE;
  release_start(translation);
}

gboolean
start_wait_ended(gpointer data)
{
  // Its own source is removed there: GLib lets a callback remove it.
  stop_waiting(TRANSLATION(data));
  return G_SOURCE_REMOVE;
}

// The start-up read succeeded before the translation it declares after
// had started.
void
hold_start(Translation *translation)
{
  translation->hold_source = g_timeout_add(START_ORDER_WAIT_MS, start_wait_ended, translation);
}

// What was held at start-up no longer counts.
void
drop_start_hold(Translation *translation)
{
  translation->start_waits = FALSE;
  g_clear_handle_id(&translation->hold_source, g_source_remove);
}

// After a read that was not to declare (a GetState's, or one after a
// flood): once one failed, GetState calls start none for a while; a state
// that differs from the last event is sent when signals may have been lost.
void
after_plain_read(Translation *translation, gboolean read)
{
  if (!read) {
    translation->failed_asked_read_at = g_get_monotonic_time();
    return;
  }
  translation->failed_asked_read_at = 0;
  const TranslationDescription *description = translation_description(translation);
  const TranslationKey &key = description->keys[description->state_key];
  int *state = field(translation, key.offset);
  if (translation->resync_after_read && *state != translation->sent_state)
    _translation_send_event(translation, key.name, state);
}

// Every read of the state ends here: the value is stored, or the failure
// reported; then DECLARE_NOW declares anew, or the read is tried again.
void
read_ended(Translation *translation, gboolean read, int value, const GError *error,
           gboolean declare_now)
{
  const TranslationDescription *description = translation_description(translation);
  if (read) {
    const TranslationKey &key = description->keys[description->state_key];
    *field(translation, key.offset) = key.type == EVENT_VALUE_BOOL ? (value > 0) : value;
  } else {
    report(description->reader, "", error != nullptr ? error->message : "");
  }
  if (!declare_now)
    after_plain_read(translation, read);
  translation->resync_after_read = FALSE;
  // The GetState calls that waited get the value just read, or the last one.
  event_producer_release_state(translation->producer);
  gboolean at_start = translation->starting;
  if (declare_now && !read)
    retry_later(translation, error);
  if (declare_now && read) {
    translation->retry_delay_s = 0;
    if (at_start && translation->start_waits) {
      hold_start(translation);
      return;
    }
    declare(translation);
    if (!at_start)
      request_after_return(translation);
  }
  end_start(translation);
}

void
state_replied(DBusPendingCall *pending, void *data)
{
  Translation *translation = TRANSLATION(data);
  const TranslationDescription *description = translation_description(translation);
  g_autoptr(GError) error = nullptr;
  int value = 0;
  gboolean read = service_call_end_read(pending, description->interface,
                                        description->state_property, &value, &error);
  g_clear_pointer(&translation->state_read, dbus_pending_call_unref);
  gboolean declare_now = translation->declare_after_read;
  translation->declare_after_read = FALSE;
  read_ended(translation, read, value, error, declare_now);
}

// Reads the state without waiting, in place of a read in flight. DECLARE:
// declare anew once it succeeds.
void
begin_read(Translation *translation, gboolean declare)
{
  const TranslationDescription *description = translation_description(translation);
  service_call_cancel(&translation->state_read);
  translation->declare_after_read = declare;
  g_autoptr(GError) error = nullptr;
  if (!service_call_begin_read(translation->connection, description->service, translation->path,
                               description->interface, description->state_property,
                               STATE_READ_TIMEOUT_MS, {state_replied, translation},
                               &translation->state_read, &error)) {
    translation->declare_after_read = FALSE;
    read_ended(translation, FALSE, 0, error, declare);
  }
}

void
request_answered(DBusPendingCall *pending, void *data)
{
  Translation *translation = TRANSLATION(data);
  g_autoptr(GError) error = nullptr;
  service_call_end(pending, &error);
  g_clear_pointer(&translation->request, dbus_pending_call_unref);
  if (error != nullptr)
    report(translation_description(translation)->requester, "Error: ", error->message);
}

// Asks the service, without waiting, what the description asks of it once
// declared on its return.
void
request_after_return(Translation *translation)
{
  const TranslationDescription *description = translation_description(translation);
  if (description->request_after_return == nullptr || translation->signal_proxy == nullptr)
    return;
  service_call_cancel(&translation->request);
  g_autoptr(GError) error = nullptr;
  dbus_bool_t emit = TRUE;
  if (!service_call_begin_method(translation->connection, translation->signal_proxy,
                                 description->request_after_return, DBUS_TIMEOUT_USE_DEFAULT,
                                 {request_answered, translation}, &translation->request,
                                 &error, DBUS_TYPE_BOOLEAN, &emit, DBUS_TYPE_INVALID))
    report(description->requester, "Error: ", error->message);
}

}  // namespace

void
translation_class_describe(TranslationClass *klass, const TranslationDescription *description)
{
  klass->description = description;
  if (description->marshaller != nullptr)
    dbus_g_object_register_marshaller(description->marshaller, G_TYPE_NONE,
                                      description->signal_types[0], description->signal_types[1],
                                      G_TYPE_INVALID);
}

const TranslationDescription *
translation_description(const Translation *translation)
{
  return TRANSLATION_GET_CLASS(translation)->description;
}

Translation *
translation_new(GType type, gchar *path)
{
  auto *translation = static_cast<Translation *>(g_object_new(type, nullptr));
  if (translation == nullptr) {
    g_free(path);
    return nullptr;
  }
  translation->path = path;
  return translation;
}

void
translation_start(Translation *translation)
{
  // Hooked up before the read: a change in between is in the value read,
  // or comes after it as an event.
  _translation_setup_dbus_signal(translation, translation_description(translation)->signal_handler);
  translation->starting = TRUE;
  begin_read(translation, TRUE);
}

gboolean
translation_started(const Translation *translation)
{
  return translation->started;
}

void
translation_declare_after(Translation *translation, Translation *earlier)
{
  if (earlier == nullptr || translation_started(earlier))
    return;
  translation->start_waits = TRUE;
  g_signal_connect_object(earlier, "started", G_CALLBACK(stop_waiting), translation,
                          G_CONNECT_SWAPPED);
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
translation_toggle_signal(Translation *translation, gboolean has_owner)
{
  stop_retrying(translation);
  // What the start-up read would tell is superseded.
  drop_start_hold(translation);
  end_start(translation);
  if (has_owner) {
    _translation_setup_dbus_signal(translation,
                                   translation_description(translation)->signal_handler);
    begin_read(translation, TRUE);
    return;
  }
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
  if (translation->state_read == nullptr &&
      (translation->failed_asked_read_at == 0 ||
       g_get_monotonic_time() - translation->failed_asked_read_at >= ASKED_READ_PAUSE_US))
    begin_read(translation, FALSE);
  if (translation->state_read != nullptr)
    event_producer_hold_state(translation->producer);
}

void
translation_resync(Translation *translation)
{
  if (translation->declaration_id <= 0)
    return;
  translation->resync_after_read = TRUE;
  if (translation->state_read == nullptr)
    begin_read(translation, FALSE);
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
  static const GType OWNER_CHANGED[] = {G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING};
  signal_check_expect(dbus_g_connection_get_connection(translation->connection),
                      DBUS_INTERFACE_DBUS, "NameOwnerChanged", OWNER_CHANGED,
                      G_N_ELEMENTS(OWNER_CHANGED));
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
  if (g_strcmp0(name, translation_description(translation)->service) != 0)
    return;
  gboolean has_owner = new_owner != nullptr && new_owner[0] != '\0';
  translation_toggle_signal(translation, has_owner);
  // Each return builds new dbus-glib proxies; once a service has left,
  // what they fragmented goes back to the system.
  if (!has_owner)
    upkeep_trim_soon();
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
  drop_producer(translation);
  if (callback != nullptr) {
    translation->producer_callback = callback;
    translation->producer =
        event_producer_new_full(name, _translation_producer_callback, translation);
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

gboolean
_translation_setup_dbus_signal(Translation *translation, GCallback handler)
{
  const TranslationDescription *description = translation_description(translation);
  const GType *types = description->signal_types;
  signal_check_expect(dbus_g_connection_get_connection(translation->connection),
                      description->interface, description->signal_name, types,
                      types[1] != G_TYPE_INVALID ? 2 : 1);
  release_proxy(translation, &translation->signal_proxy);
  translation->signal_proxy = dbus_g_proxy_new_for_name(
      translation->connection, description->service, translation->path, description->interface);
  if (translation->signal_proxy == nullptr) {
    const LogSite &site =
        description->hook_up.function != nullptr ? description->hook_up : BASE_HOOK_UP;
    report(site, "", "dbus_g_proxy_new_for_name() failed");
    return FALSE;
  }
  if (types[1] != G_TYPE_INVALID)
    dbus_g_proxy_add_signal(translation->signal_proxy, description->signal_name, types[0],
                            types[1], G_TYPE_INVALID);
  else
    dbus_g_proxy_add_signal(translation->signal_proxy, description->signal_name, types[0],
                            G_TYPE_INVALID);
  dbus_g_proxy_connect_signal(translation->signal_proxy, description->signal_name, handler,
                              translation, nullptr);
  return TRUE;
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
  const TranslationDescription *description = translation_description(translation);
  if (g_strcmp0(key, description->keys[description->state_key].name) == 0)
    translation->sent_state = *static_cast<const int *>(location);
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
  stop_retrying(translation);
  drop_start_hold(translation);
  service_call_cancel(&translation->state_read);
  service_call_cancel(&translation->request);
  g_clear_pointer(&translation->path, g_free);
  drop_producer(translation);
  release_proxy(translation, &translation->bus_proxy);
  release_proxy(translation, &translation->signal_proxy);
  g_clear_pointer(&translation->connection, dbus_g_connection_unref);
  G_OBJECT_CLASS(translation_parent_class)->dispose(object);
}

static void
translation_class_init(TranslationClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = translation_dispose;
  started_signal = g_signal_new("started", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}
