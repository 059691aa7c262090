#include "live_stream_translation.h"

#include "quaylink-marshal.h"
#include "quaylink_log.h"

namespace {

constexpr char SERVICE[] = "com.trelvo.Streamer";
constexpr char PATH[] = "/com/trelvo/Streamer";
constexpr char INTERFACE[] = "com.trelvo.Streamer";
constexpr char SIGNAL[] = "ClientConnected";
constexpr char PRODUCER_NAME[] = "Live stream accessed events";
constexpr char DECLARATION[] = "com.trelvo.LiveStream.Accessed";

}  // namespace

G_DEFINE_TYPE(LiveStreamTranslation, live_stream_translation, TYPE_TRANSLATION)

LiveStreamTranslation *
live_stream_translation_new(void)
{
  auto *translation =
      static_cast<LiveStreamTranslation *>(g_object_new(TYPE_LIVE_STREAM_TRANSLATION, nullptr));
  if (translation == nullptr)
    return nullptr;
  Translation *base = TRANSLATION(translation);
  base->service = g_strdup(SERVICE);
  base->path = g_strdup(PATH);
  base->interface = g_strdup(INTERFACE);
  base->signal_name = g_strdup(SIGNAL);
  base->signal_type = G_TYPE_BOOLEAN;
  if (live_stream_translation_set_initial_state(translation))
    live_stream_translation_declare(translation);
  return translation;
}

gboolean
live_stream_translation_set_initial_state(LiveStreamTranslation *translation)
{
  g_autoptr(GError) error = nullptr;
  int clients = 0;
  TranslationRead result = translation_read_int_property(SERVICE, PATH, INTERFACE,
                                                         "CurrentNumClients", &clients, &error);
  if (result == TRANSLATION_READ_DONE) {
    translation->accessed = clients > 0 ? TRUE : FALSE;
    return TRUE;
  }
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_READ_NO_PROXY, error);
  return FALSE;
}

void
live_stream_translation_declare(LiveStreamTranslation *translation)
{
  Translation *base = TRANSLATION(translation);
  translation_create_producer(base, PRODUCER_NAME, live_stream_translation_producer_callback);
  if (base->producer != nullptr)
    base->declaration_id = event_producer_register(base->producer, DECLARATION, "accessed",
                                                   &translation->accessed, EVENT_VALUE_BOOL,
                                                   nullptr);
  translation_setup_dbus_signal(base, G_CALLBACK(live_stream_translation_client_connected));
}

void
live_stream_translation_client_connected(DBusGProxy *, gboolean connected, guint64,
                                         gpointer user_data)
{
  LiveStreamTranslation *translation = LIVE_STREAM_TRANSLATION(user_data);
  translation->accessed = connected;
  translation_send_event(TRANSLATION(translation), "accessed", &translation->accessed);
}

void
live_stream_translation_producer_callback(Translation *translation, gpointer)
{
  live_stream_translation_set_initial_state(LIVE_STREAM_TRANSLATION(translation));
}

void
live_stream_translation_toggle_signal(Translation *base, gboolean has_owner)
{
  LiveStreamTranslation *translation = LIVE_STREAM_TRANSLATION(base);
  if (!has_owner) {
    translation_undeclare(base);
    base->declaration_id = -1;
    return;
  }
  if (!live_stream_translation_set_initial_state(translation))
    return;
  live_stream_translation_declare(translation);
  if (base->signal_proxy == nullptr)
    return;
  g_autoptr(GError) error = nullptr;
  if (!dbus_g_proxy_call(base->signal_proxy, "SetEmitClientConnected", &error, G_TYPE_BOOLEAN,
                         TRUE, G_TYPE_INVALID, G_TYPE_INVALID))
    QUAYLINK_WARNING("Error: %s", error != nullptr ? error->message : "");
}

static void
live_stream_translation_declare_signal(Translation *base)
{
  dbus_g_object_register_marshaller(quaylink_marshal_VOID__BOOLEAN_UINT64, G_TYPE_NONE,
                                    G_TYPE_BOOLEAN, G_TYPE_UINT64, G_TYPE_INVALID);
  dbus_g_proxy_add_signal(base->signal_proxy, base->signal_name, base->signal_type, G_TYPE_UINT64,
                          G_TYPE_INVALID);
}

gboolean
live_stream_translation_setup_dbus_signal(Translation *base, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(base, handler,
                                                        live_stream_translation_declare_signal,
                                                        &error);
  if (result == TRANSLATION_HOOK_UP_DONE)
    return TRUE;
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_HOOK_UP_NO_PROXY, error);
  return FALSE;
}

static void
live_stream_translation_init(LiveStreamTranslation *)
{
}

static void
live_stream_translation_dispose(GObject *object)
{
  translation_undeclare(TRANSLATION(object));
  G_OBJECT_CLASS(live_stream_translation_parent_class)->dispose(object);
}

static void
live_stream_translation_finalize(GObject *object)
{
  G_OBJECT_CLASS(live_stream_translation_parent_class)->finalize(object);
}

static void
live_stream_translation_class_init(LiveStreamTranslationClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  TranslationClass *translation_class = TRANSLATION_CLASS(klass);
  object_class->dispose = live_stream_translation_dispose;
  object_class->finalize = live_stream_translation_finalize;
  translation_class->setup_dbus_signal = live_stream_translation_setup_dbus_signal;
  translation_class->toggle_signal = live_stream_translation_toggle_signal;
}
