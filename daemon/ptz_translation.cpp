#include "ptz_translation.h"

#include "quaylink-marshal.h"
#include "quaylink_log.h"

namespace {

constexpr char SERVICE[] = "com.trelvo.PTZ.Coordinator";
constexpr char PATH_PREFIX[] = "/com/trelvo/PTZ/Coordinator";
constexpr char INTERFACE[] = "com.trelvo.PTZ.Coordinator";
constexpr char SIGNAL[] = "DriverState";
constexpr char PRODUCER_NAME[] = "PTZ driver state";
constexpr char DECLARATION[] = "com.trelvo.PTZ.DriverState";

}  // namespace

G_DEFINE_TYPE(PTZTranslation, ptz_translation, TYPE_TRANSLATION)

PTZTranslation *
ptz_translation_new(int channel)
{
  auto *translation = static_cast<PTZTranslation *>(g_object_new(TYPE_PTZ_TRANSLATION, nullptr));
  if (translation == nullptr)
    return nullptr;
  Translation *base = TRANSLATION(translation);
  base->service = g_strdup(SERVICE);
  base->path = g_strdup_printf("%s/%d", PATH_PREFIX, channel);
  base->interface = g_strdup(INTERFACE);
  base->signal_name = g_strdup(SIGNAL);
  base->signal_type = G_TYPE_INT;
  translation->channel = channel;
  translation->state = 0;
  if (ptz_translation_set_initial_state(translation))
    ptz_translation_declare(translation);
  return translation;
}

gboolean
ptz_translation_set_initial_state(PTZTranslation *translation)
{
  Translation *base = TRANSLATION(translation);
  g_autoptr(GError) error = nullptr;
  int state = 0;
  TranslationRead result = translation_read_int_property(base->service, base->path, INTERFACE,
                                                         "DriverState", &state, &error);
  if (result == TRANSLATION_READ_DONE) {
    translation->state = state;
    return TRUE;
  }
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_READ_NO_PROXY, error);
  return FALSE;
}

void
ptz_translation_declare(PTZTranslation *translation)
{
  Translation *base = TRANSLATION(translation);
  translation_create_producer(base, PRODUCER_NAME, nullptr);
  if (base->producer != nullptr)
    base->declaration_id = event_producer_register(base->producer, DECLARATION, "channel",
                                                   &translation->channel, EVENT_VALUE_INT,
                                                   "state", &translation->state, EVENT_VALUE_INT,
                                                   nullptr);
  translation_setup_dbus_signal(base, G_CALLBACK(ptz_translation_driver_state_changed));
}

void
ptz_translation_driver_state_changed(DBusGProxy *, int channel, int state, gpointer user_data)
{
  PTZTranslation *translation = PTZ_TRANSLATION(user_data);
  if (channel != translation->channel)
    return;
  translation->state = state;
  translation_send_event(TRANSLATION(translation), "state", &translation->state);
}

void
ptz_translation_toggle_signal(Translation *base, gboolean has_owner)
{
  PTZTranslation *translation = PTZ_TRANSLATION(base);
  if (!has_owner) {
    translation_undeclare(base);
    base->declaration_id = -1;
    return;
  }
  if (ptz_translation_set_initial_state(translation))
    ptz_translation_declare(translation);
}

static void
ptz_translation_declare_signal(Translation *base)
{
  dbus_g_object_register_marshaller(quaylink_marshal_VOID__INT_INT, G_TYPE_NONE, G_TYPE_INT,
                                    G_TYPE_INT, G_TYPE_INVALID);
  dbus_g_proxy_add_signal(base->signal_proxy, base->signal_name, base->signal_type, G_TYPE_INT,
                          G_TYPE_INVALID);
}

gboolean
ptz_translation_setup_dbus_signal(Translation *base, GCallback handler)
{
  g_autoptr(GError) error = nullptr;
  TranslationHookUp result = translation_hook_up_signal(base, handler,
                                                        ptz_translation_declare_signal, &error);
  if (result == TRANSLATION_HOOK_UP_DONE)
    return TRUE;
  TRANSLATION_REPORT_BUS_FAILURE(result == TRANSLATION_HOOK_UP_NO_PROXY, error);
  return FALSE;
}

static void
ptz_translation_init(PTZTranslation *)
{
}

static void
ptz_translation_dispose(GObject *object)
{
  translation_undeclare(TRANSLATION(object));
  G_OBJECT_CLASS(ptz_translation_parent_class)->dispose(object);
}

static void
ptz_translation_finalize(GObject *object)
{
  G_OBJECT_CLASS(ptz_translation_parent_class)->finalize(object);
}

static void
ptz_translation_class_init(PTZTranslationClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  TranslationClass *translation_class = TRANSLATION_CLASS(klass);
  object_class->dispose = ptz_translation_dispose;
  object_class->finalize = ptz_translation_finalize;
  translation_class->setup_dbus_signal = ptz_translation_setup_dbus_signal;
  translation_class->toggle_signal = ptz_translation_toggle_signal;
}
