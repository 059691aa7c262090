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
  translation_declare_at_start(base);
  return translation;
}

gboolean
live_stream_translation_set_initial_state(LiveStreamTranslation *translation)
{
  return translation_read_state(TRANSLATION(translation));
}

// Every read of the client count ends here, the ones after start-up too.
static gboolean
live_stream_translation_take_state(Translation *base, TranslationRead result, int clients,
                                   const GError *error)
{
  if (result == TRANSLATION_READ_DONE) {
    LIVE_STREAM_TRANSLATION(base)->accessed = clients > 0 ? TRUE : FALSE;
    return TRUE;
  }
  TRANSLATION_REPORT_BUS_FAILURE_FOR(live_stream_translation_set_initial_state,
                                     result == TRANSLATION_READ_NO_PROXY, error);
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
}

static void
live_stream_translation_declare_base(Translation *base)
{
  live_stream_translation_declare(LIVE_STREAM_TRANSLATION(base));
}

void
live_stream_translation_client_connected(DBusGProxy *, gboolean connected, guint64,
                                         gpointer user_data)
{
  LiveStreamTranslation *translation = LIVE_STREAM_TRANSLATION(user_data);
  translation->accessed = connected;
  translation_send_event(TRANSLATION(translation), "accessed", &translation->accessed);
}

// GetState's answer waits for the count read here.
void
live_stream_translation_producer_callback(Translation *translation, gpointer)
{
  translation_refresh_state(translation);
}

void
live_stream_translation_toggle_signal(Translation *base, gboolean has_owner)
{
  if (has_owner)
    translation_declare_anew(base);
  else
    translation_withdraw(base);
}

static void
live_stream_translation_emit_requested(Translation *, const GError *error)
{
  if (error != nullptr)
    QUAYLINK_WARNING_FOR(live_stream_translation_toggle_signal, "Error: %s", error->message);
}

// Once declared anew, the service is asked to emit ClientConnected.
static void
live_stream_translation_ask_to_emit(Translation *base)
{
  if (base->signal_proxy == nullptr)
    return;
  dbus_bool_t emit = TRUE;
  translation_request(base, "SetEmitClientConnected", live_stream_translation_emit_requested,
                      DBUS_TYPE_BOOLEAN, &emit, DBUS_TYPE_INVALID);
}

gboolean
live_stream_translation_setup_dbus_signal(Translation *base, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(base, handler, &error);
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
  translation_class_set_signal(translation_class, G_TYPE_BOOLEAN, G_TYPE_UINT64,
                               quaylink_marshal_VOID__BOOLEAN_UINT64,
                               G_CALLBACK(live_stream_translation_client_connected));
  translation_class->state_property = "CurrentNumClients";
  translation_class->take_state = live_stream_translation_take_state;
  translation_class->declare = live_stream_translation_declare_base;
  translation_class->declared_anew = live_stream_translation_ask_to_emit;
}
